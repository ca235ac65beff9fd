# Warning and sanitizer settings for the project's own targets.
add_library(zel_options INTERFACE)
target_compile_options(zel_options INTERFACE -Wall -Wextra)
if(ZEL_WERROR)
  target_compile_options(zel_options INTERFACE -Werror)
endif()
target_compile_definitions(zel_options INTERFACE
  ZEL_VENDOR_ID=${ZEL_VENDOR_ID}
  ZEL_PRODUCT_ID_1=${ZEL_PRODUCT_ID_1}
  ZEL_PRODUCT_ID_2=${ZEL_PRODUCT_ID_2})

if(ZEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZEL_SANITIZE must be empty, 'address' or 'thread'")
endif()
