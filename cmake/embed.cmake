# Script mode (cmake -P): writes OUT, a C++ source that defines
# std::string_view NAMESPACE::FUNCTION() returning the bytes of IN, declared
# in HEADER. NAME is IN as the repository names it, for the comment.
file(READ ${IN} hex HEX)
# 32 bytes a line, each byte an element of an unsigned char array.
string(REGEX REPLACE "(................................................................)" "\\1\n"
                     hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp
     "// Made at build time from ${NAME} by cmake/embed.cmake.\n"
     "#include \"${HEADER}\"\n\n"
     "namespace {\n\n"
     "// The file's bytes and a NUL, so that an empty file still makes an array.\n"
     "const unsigned char kBytes[] = {\n${bytes}0};\n\n"
     "}  // namespace\n\n"
     "namespace ${NAMESPACE} {\n\n"
     "std::string_view ${FUNCTION}() {\n"
     "  return {reinterpret_cast<const char*>(kBytes), sizeof kBytes - 1};\n"
     "}\n\n"
     "}  // namespace ${NAMESPACE}\n")
# Only a changed text touches OUT, so nothing recompiles for nothing.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
