# Run at install time, when the prefix is known (`cmake --install --prefix`
# may change it): the link on the PATH and the desktop entry. Folders given
# as absolute paths (as Nix and some distributions give them) are taken as
# they are, others under the prefix.
foreach(dir PIXVANE_BINDIR PIXVANE_LIBDIR PIXVANE_DATADIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()

# The program finds its work folder from its real location: on the PATH
# through a relative link, which stays right wherever the tree is moved.
file(RELATIVE_PATH target "${PIXVANE_BINDIR}" "${PIXVANE_LIBDIR}/pixvane/pixvane")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${PIXVANE_BINDIR}")
file(CREATE_LINK "${target}" "$ENV{DESTDIR}${PIXVANE_BINDIR}/pixvane" SYMBOLIC)
message(STATUS "Installing: $ENV{DESTDIR}${PIXVANE_BINDIR}/pixvane -> ${target}")

# The desktop entry names the installed program by its full path:
# desktops start it whatever PATH their session has.
file(READ "${PIXVANE_DESKTOP_ENTRY}" entry)
string(REPLACE "@PIXVANE_INSTALLED_PROGRAM@" "${PIXVANE_BINDIR}/pixvane" entry "${entry}")
file(WRITE "$ENV{DESTDIR}${PIXVANE_DATADIR}/applications/pixvane.desktop" "${entry}")
message(STATUS "Installing: $ENV{DESTDIR}${PIXVANE_DATADIR}/applications/pixvane.desktop")
