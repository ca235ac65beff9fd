# Warning and sanitizer settings for the project's own targets.
add_library(zel_options INTERFACE)
target_compile_options(zel_options INTERFACE -Wall -Wextra)
if(ZEL_WERROR)
  target_compile_options(zel_options INTERFACE -Werror)
endif()
# 32-bit Linux targets (armhf) default to a 32-bit off_t and time_t: stat and
# readdir then fail with EOVERFLOW on large inode numbers, directory offsets
# or times past January 2038. The project's own code takes the 64-bit ones;
# no off_t or time_t crosses the public API.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_compile_definitions(zel_options INTERFACE _FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()
# The USB IDs reach the code as macros; a build that already passes them in its
# compiler flags keeps its own values.
foreach(id ZEL_VENDOR_ID ZEL_PRODUCT_ID_1 ZEL_PRODUCT_ID_2)
  if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}" MATCHES "${id}")
    target_compile_definitions(zel_options INTERFACE ${id}=${${id}})
  endif()
endforeach()

if(ZEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZEL_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Links every object of the static <library> into the shared <target>: the
# exports sit in objects nothing else in the target refers to. Plain linker
# flags rather than $<LINK_LIBRARY:WHOLE_ARCHIVE,...>, which needs CMake 3.24.
function(zel_link_whole target library)
  target_link_libraries(${target} PRIVATE "-Wl,--whole-archive" ${library} "-Wl,--no-whole-archive")
endfunction()
