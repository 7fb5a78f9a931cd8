# Fills in a text's dates as the build makes it (cmake/Install.cmake), from SOURCE_DATE_EPOCH
# when it is set, so a package can be made again byte for byte.
#
#   cmake -DUNDATED=<text with @TAVILON_*_DATE@> -DDATED=<text to write> -P Dated.cmake
string(TIMESTAMP TAVILON_MAN_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP TAVILON_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${UNDATED} ${DATED} @ONLY)
