# Debian ships MuPDF as static libraries only; pkg-config's static flags miss HarfBuzz.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MUPDF REQUIRED mupdf)
find_library(HARFBUZZ_LIBRARY harfbuzz REQUIRED)

add_library(MuPDF::MuPDF INTERFACE IMPORTED)
target_include_directories(MuPDF::MuPDF INTERFACE ${MUPDF_STATIC_INCLUDE_DIRS})
target_link_libraries(MuPDF::MuPDF INTERFACE ${MUPDF_STATIC_LDFLAGS} ${HARFBUZZ_LIBRARY})
