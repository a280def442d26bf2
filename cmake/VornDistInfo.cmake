# Run by `cmake --install` after the vorn module is installed, with
# VORN_DIST_SITE_DIR (the module's folder under the prefix), VORN_DIST_MODULE
# (its file name), VORN_DIST_VERSION and VORN_DIST_SUMMARY set. Writes the
# vorn-<version>.dist-info folder beside the module, as pip's installs have:
# METADATA, INSTALLER and RECORD (each file with its SHA-256 in unpadded
# URL-safe base64 and its size), so importlib.metadata and pip find the
# package. Hashes are taken from the installed files, after the install has
# rewritten the module's run path.

# The unpadded URL-safe base64 form of the bytes whose hexadecimal form is
# `hex` (an even number of digits).
function(vorn_hex_to_base64url hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
  string(LENGTH "${hex}" digits)
  set(text "")
  set(at 0)
  while(at LESS digits)
    # Three bytes (six digits) give four characters; a last group of one or
    # two bytes is padded with zero bytes and gives two or three.
    math(EXPR left "${digits} - ${at}")
    if(left GREATER_EQUAL 6)
      string(SUBSTRING "${hex}" ${at} 6 group)
      set(characters 4)
    elseif(left EQUAL 4)
      string(SUBSTRING "${hex}" ${at} 4 group)
      string(APPEND group "00")
      set(characters 3)
    else()
      string(SUBSTRING "${hex}" ${at} 2 group)
      string(APPEND group "0000")
      set(characters 2)
    endif()
    math(EXPR value "0x${group}")
    foreach(shift 18 12 6 0)
      if(characters GREATER 0)
        math(EXPR index "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 character)
        string(APPEND text "${character}")
        math(EXPR characters "${characters} - 1")
      endif()
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# `file`'s line of RECORD, its path relative to the site folder.
function(vorn_record_line site relative out)
  file(SHA256 "${site}/${relative}" digest)
  vorn_hex_to_base64url("${digest}" encoded)
  file(SIZE "${site}/${relative}" size)
  set(${out} "${relative},sha256=${encoded},${size}\n" PARENT_SCOPE)
endfunction()

foreach(required VORN_DIST_SITE_DIR VORN_DIST_MODULE VORN_DIST_VERSION VORN_DIST_SUMMARY)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "VornDistInfo.cmake needs ${required}")
  endif()
endforeach()

if(IS_ABSOLUTE "${VORN_DIST_SITE_DIR}")
  set(site "$ENV{DESTDIR}${VORN_DIST_SITE_DIR}")
else()
  set(site "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VORN_DIST_SITE_DIR}")
endif()
set(info "vorn-${VORN_DIST_VERSION}.dist-info")
if(NOT EXISTS "${site}/${VORN_DIST_MODULE}")
  message(FATAL_ERROR "the vorn module is not installed at ${site}/${VORN_DIST_MODULE}")
endif()

file(REMOVE_RECURSE "${site}/${info}")
file(WRITE "${site}/${info}/METADATA"
  "Metadata-Version: 2.1\nName: vorn\nVersion: ${VORN_DIST_VERSION}\nSummary: ${VORN_DIST_SUMMARY}\n")
file(WRITE "${site}/${info}/INSTALLER" "cmake\n")
set(record "")
foreach(relative "${VORN_DIST_MODULE}" "${info}/METADATA" "${info}/INSTALLER")
  vorn_record_line("${site}" "${relative}" line)
  string(APPEND record "${line}")
endforeach()
# RECORD cannot hold its own hash.
string(APPEND record "${info}/RECORD,,\n")
file(WRITE "${site}/${info}/RECORD" "${record}")
message(STATUS "Installing: ${site}/${info}")
foreach(written METADATA INSTALLER RECORD)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${site}/${info}/${written}")
endforeach()
