# The udev rule's lines, from the build's USB IDs: ZEL_UDEV_LINES. Used for
# the installed rule file and for the text the front ends tell users to install.
# Safe to include from several directories.

# udev matches the USB IDs as four lower-case hexadecimal digits.
function(zel_usb_id_hex out value)
  math(EXPR number "${value}")
  if(number LESS 0 OR number GREATER 65535)
    message(FATAL_ERROR "USB ID ${value} is not a 16-bit value")
  endif()
  math(EXPR hex "${number} + 65536" OUTPUT_FORMAT HEXADECIMAL)  # 0x1xxxx: always four digits after the 1
  string(SUBSTRING "${hex}" 3 4 hex)
  string(TOLOWER "${hex}" hex)
  set(${out} ${hex} PARENT_SCOPE)
endfunction()

zel_usb_id_hex(zel_vid ${ZEL_VENDOR_ID})
set(ZEL_UDEV_LINES "")
# The same IDs as AppStream modaliases, for the package's metainfo.
set(ZEL_MODALIAS_LINES "")
set(zel_seen "")
foreach(pid ${ZEL_PRODUCT_ID_1} ${ZEL_PRODUCT_ID_2})
  zel_usb_id_hex(zel_pid ${pid})
  if(NOT zel_pid IN_LIST zel_seen)
    list(APPEND zel_seen ${zel_pid})
    string(APPEND ZEL_UDEV_LINES "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"${zel_vid}\", "
      "ATTRS{idProduct}==\"${zel_pid}\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"\n")
    string(TOUPPER "${zel_vid}" zel_vid_upper)
    string(TOUPPER "${zel_pid}" zel_pid_upper)
    string(APPEND ZEL_MODALIAS_LINES "    <modalias>usb:v${zel_vid_upper}p${zel_pid_upper}d*</modalias>\n")
  endif()
endforeach()
string(STRIP "${ZEL_UDEV_LINES}" ZEL_UDEV_LINES)
string(REGEX REPLACE "\n$" "" ZEL_MODALIAS_LINES "${ZEL_MODALIAS_LINES}")
set(ZEL_UDEV_RULE_NAME 70-zel-filter.rules)
