# `make package`: a Debian package of the installed tree (tools, stub, man
# pages). dpkg-shlibdeps states the run-time dependencies from the binaries;
# libzstd1 (the resources are stored zstd-compressed) is named as well.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mendra)
set(CPACK_PACKAGE_VENDOR "Mendra developers")
set(CPACK_PACKAGE_CONTACT "Mendra developers <mendra@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vintrel Professional update utility: ZPF patch tool and packer")
set(CPACK_PACKAGE_DESCRIPTION
    "zpf inspects, applies and builds ZPF binary patches. mendra-pack puts an
update package (ZPF patches and command scripts) into the mendra update
utility, whose stub is installed with it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libzstd1")
set(CPACK_STRIP_FILES ON)
include(CPack)
