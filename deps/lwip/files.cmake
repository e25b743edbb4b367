# lwIP's own lists of its sources (lwipcore_SRCS and the others), for the host and the cross build.
# lwIP's Filelists.cmake writes init.h and its Doxyfile into the fetched source tree, which all the
# build folders share: configures side by side take turns, or one removes the temporary file another
# is still writing.
set(LWIP_DIR "${QUARN_SRC_DIR}/lwip")
set(CMAKE_DISABLE_FIND_PACKAGE_Doxygen TRUE)  # lwIP's documentation is not built
file(LOCK "${QUARN_SRC_DIR}/lwip.lock" GUARD FILE)
include("${LWIP_DIR}/src/Filelists.cmake")
file(LOCK "${QUARN_SRC_DIR}/lwip.lock" RELEASE)
