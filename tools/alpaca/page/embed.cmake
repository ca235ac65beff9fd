# Writes OUT, a header holding each of the page files given in FILES (a
# |-separated list of NAME=PATH) as a constant C string, so that the server serves its
# pages from its own binary.
set(text "// Made from tools/alpaca/page by embed.cmake: edit those files instead.\n#pragma once\n\nnamespace zelalpaca::page {\n")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(item IN LISTS FILES)
  string(REGEX REPLACE "=.*" "" name "${item}")
  string(REGEX REPLACE "^[^=]*=" "" path "${item}")
  file(READ "${path}" content)
  if(content MATCHES "\\)zelpage\"")
    message(FATAL_ERROR "${path} holds the raw string's end mark")
  endif()
  string(APPEND text "inline constexpr char ${name}[] = R\"zelpage(${content})zelpage\";\n")
endforeach()
string(APPEND text "}  // namespace zelalpaca::page\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
