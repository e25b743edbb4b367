// Makes the generated header a dependency of a library that the tests link.
#include "smoke_generated.h"
