# Writes OUTPUT, a C++ source that defines the std::string_view NAME (declared
# in HEADER) as the text of INPUT. Run at build time:
#   cmake -DINPUT=... -DOUTPUT=... -DNAME=... -DHEADER=... -P EmbedText.cmake
file(READ "${INPUT}" text)
set(delimiter "embedded_text")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string delimiter )${delimiter}\"")
endif()
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
  "// Made at build time from ${source}; edit that file instead.\n"
  "#include \"${HEADER}\"\n\n"
  "const std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n")
