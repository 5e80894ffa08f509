# Writes OUTPUT, a C++ source holding the bytes of INPUT as PAGE_HTML.
# Run as cmake -DINPUT=page.html -DOUTPUT=page.cpp -P embed_page.cmake.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" chars "${chars}")
file(WRITE ${OUTPUT}.partial
  "// Generated from cli/serve/page.html by cli/serve/embed_page.cmake: edit that file.\n"
  "#include \"cli/serve/page.h\"\n\n"
  "namespace velquist {\nnamespace serve {\n\n"
  "const char PAGE_HTML[] = {\n${chars}\n'\\0'};\n"
  "const std::size_t PAGE_HTML_BYTES = ${bytes};\n\n"
  "}  // namespace serve\n}  // namespace velquist\n")
file(RENAME ${OUTPUT}.partial ${OUTPUT})
