# Run by `cmake --install`: the desktop entry names the program where this install puts it (the
# prefix may be given at install time). The program's path is quoted only when the Desktop Entry
# rules ask for it (a reserved character such as a blank): xdg-open outside the big desktops runs
# the first word of Exec as it stands. Expects OV_ENTRY_TEMPLATE, OV_ENTRY_PROGRAM, OV_ENTRY_OUT.
set(word "${OV_ENTRY_PROGRAM}")
string(REPLACE "%" "%%" word "${word}")
if(word MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" word "${word}")
  set(word "\"${word}\"")
endif()
# The value's own escapes come on top of the quoting's.
string(REPLACE "\\" "\\\\" word "${word}")
string(REPLACE "\t" "\\t" word "${word}")
string(REPLACE "\n" "\\n" word "${word}")
set(OV_INSTALLED_EXEC "${word}")
message(STATUS "Installing: ${OV_ENTRY_OUT}")
configure_file("${OV_ENTRY_TEMPLATE}" "${OV_ENTRY_OUT}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${OV_ENTRY_OUT}")
