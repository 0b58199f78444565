# Writes the bytes of INPUT into OUTPUT as a C++ array SYMBOL with SYMBOL_size.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE "${OUTPUT}" "#include <cstddef>\n"
  "extern const unsigned char ${SYMBOL}[] = {${body} 0x00};\n"
  "extern const std::size_t ${SYMBOL}_size = ${size};\n")
