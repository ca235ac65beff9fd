// The shipped library is the core and one HID backend; this file only gives the target a source.
