# Turns the PEM bundle into a C++ translation unit holding it as one constant.
file(READ ${IN} pem HEX)
string(LENGTH "${pem}" hexlen)
math(EXPR n "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${pem}")
file(WRITE ${OUT} "// Generated from data/public_roots.pem at build time.\n#include <cstddef>\nnamespace fg::ca {\nextern const unsigned char kPublicRootsPem[] = {${bytes}0x00};\nextern const std::size_t kPublicRootsPemSize = ${n};\n}\n")
