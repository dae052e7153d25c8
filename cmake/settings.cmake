# Build settings: one JSON file read by the native build and by the page build.
#
#   uvo_configure_settings(FILE HEADER)  checks FILE and writes the settings header HEADER from it
#   cmake -DUVO_SETTINGS_FILE=FILE -P cmake/settings.cmake  only checks FILE

# The account server receives passwords and bearer tokens: plain HTTP only to this machine.
function(uvo_check_account_server_origin origin file)
  if(NOT origin MATCHES "^https://." AND NOT origin MATCHES "^http://(127\\.0\\.0\\.1|\\[::1\\]|localhost)(:[0-9]+)?$")
    message(FATAL_ERROR "${file}: accountServerOrigin \"${origin}\" must begin with https://, or be http:// on "
                        "127.0.0.1, [::1] or localhost (with an optional port)")
  endif()
endfunction()

function(uvo_read_settings file)
  file(READ ${file} json)
  foreach(pair
      "IDENTIFIER;identifier" "PRODUCT_NAME;productName" "VERSION;version" "BUILD;build"
      "ACCOUNT_SERVER_ORIGIN;accountServerOrigin" "MAKER_SITE;makerSite" "DOI_RESOLVER_HOST;doiResolverHost"
      "GOOGLE_ACCOUNTS_HOST;googleAccountsHost" "BMI_REFERENCE;bmiReference"
      "COMMUNITY_FORMULA_REFERENCE;communityFormulaReference")
    list(GET pair 0 var)
    list(GET pair 1 key)
    string(JSON value GET "${json}" ${key})
    set(UVO_${var} "${value}" PARENT_SCOPE)
    if(key STREQUAL "accountServerOrigin")
      uvo_check_account_server_origin("${value}" ${file})
    endif()
  endforeach()
endfunction()

function(uvo_configure_settings file header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  uvo_read_settings(${file})
  set(UVO_SOURCE_DIR ${CMAKE_SOURCE_DIR})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.hh.in ${header} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  uvo_read_settings(${UVO_SETTINGS_FILE})
endif()
