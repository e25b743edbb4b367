// The maker's root certificate in DER form, compiled into the library.
#pragma once

namespace kesh {

extern const unsigned char kBuiltinRoot[];
extern const unsigned kBuiltinRootSize;

}  // namespace kesh
