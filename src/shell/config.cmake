# Turns config/*.json into a C++ source at configure time, so the installer
# reads no configuration file at run time and start-up does no parsing. The
# bundle identifier is a build setting and is substituted first.

set(KORVEL_CONFIG_DIR ${CMAKE_SOURCE_DIR}/config)
set(KORVEL_CONFIG_FILES identity.json window.json permissions.json bundle.json)
foreach(f IN LISTS KORVEL_CONFIG_FILES)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVEL_CONFIG_DIR}/${f})
  file(READ ${KORVEL_CONFIG_DIR}/${f} _text)
  string(CONFIGURE "${_text}" _text @ONLY)
  string(REGEX REPLACE "\\.json$" "" _name ${f})
  set(KORVEL_CONFIG_${_name} "${_text}")
endforeach()

function(korvel_cpp_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(korvel_json_string out json)
  string(JSON _v GET "${json}" ${ARGN})
  korvel_cpp_string(_q "${_v}")
  set(${out} "${_q}" PARENT_SCOPE)
endfunction()

function(korvel_json_bool out json default)
  string(JSON _v ERROR_VARIABLE _err GET "${json}" ${ARGN})
  if(_err)
    set(_v ${default})
  endif()
  if(_v)
    set(${out} "true" PARENT_SCOPE)
  else()
    set(${out} "false" PARENT_SCOPE)
  endif()
endfunction()

function(korvel_json_optional_int out json)
  string(JSON _v ERROR_VARIABLE _err GET "${json}" ${ARGN})
  if(_err OR _v STREQUAL "null")
    set(${out} "std::nullopt" PARENT_SCOPE)
  else()
    set(${out} "${_v}" PARENT_SCOPE)
  endif()
endfunction()

# Identity
korvel_json_string(KORVEL_CFG_PRODUCT_NAME "${KORVEL_CONFIG_identity}" product_name)
korvel_json_string(KORVEL_CFG_VERSION "${KORVEL_CONFIG_identity}" version)
korvel_json_string(KORVEL_CFG_IDENTIFIER "${KORVEL_CONFIG_identity}" identifier)
korvel_json_string(KORVEL_CFG_PACKAGE_NAME "${KORVEL_CONFIG_identity}" package_name)
string(JSON _version GET "${KORVEL_CONFIG_identity}" version)
if(NOT _version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "config/identity.json says version ${_version}, the project says ${PROJECT_VERSION}")
endif()
string(JSON _product GET "${KORVEL_CONFIG_identity}" product_name)
set(KORVEL_PRODUCT_NAME ${_product} CACHE INTERNAL "")

# Windows
set(KORVEL_CFG_WINDOWS "")
string(JSON _count LENGTH "${KORVEL_CONFIG_window}" windows)
math(EXPR _last "${_count} - 1")
foreach(i RANGE ${_last})
  string(JSON _w GET "${KORVEL_CONFIG_window}" windows ${i})
  korvel_json_string(_label "${_w}" label)
  korvel_json_string(_url "${_w}" url)
  korvel_json_string(_title "${_w}" title)
  string(JSON _width GET "${_w}" width)
  string(JSON _height GET "${_w}" height)
  korvel_json_optional_int(_min_w "${_w}" min_width)
  korvel_json_optional_int(_min_h "${_w}" min_height)
  korvel_json_optional_int(_max_w "${_w}" max_width)
  korvel_json_optional_int(_max_h "${_w}" max_height)
  set(_flags "")
  foreach(flag_default IN ITEMS create:ON center:OFF resizable:ON maximizable:ON minimizable:ON closable:ON
                                fullscreen:OFF maximized:OFF visible:ON focus:ON decorations:ON
                                always_on_top:OFF drag_drop:ON)
    string(REPLACE ":" ";" _fd ${flag_default})
    list(GET _fd 0 _flag)
    list(GET _fd 1 _default)
    korvel_json_bool(_value "${_w}" ${_default} ${_flag})
    string(APPEND _flags "        w.${_flag} = ${_value};\n")
  endforeach()
  string(APPEND KORVEL_CFG_WINDOWS
    "    {\n        WindowConfig w;\n        w.label = ${_label};\n        w.url = ${_url};\n"
    "        w.title = ${_title};\n        w.width = ${_width};\n        w.height = ${_height};\n"
    "        w.min_width = ${_min_w};\n        w.min_height = ${_min_h};\n"
    "        w.max_width = ${_max_w};\n        w.max_height = ${_max_h};\n"
    "${_flags}        config.windows.push_back(std::move(w));\n    }\n")
endforeach()

# Permission grants, resolved here into the exact bridge names.
set(KORVEL_CFG_GRANTS "")
string(JSON _count LENGTH "${KORVEL_CONFIG_permissions}" grants)
math(EXPR _last "${_count} - 1")
foreach(i RANGE ${_last})
  string(JSON _g GET "${KORVEL_CONFIG_permissions}" grants ${i})
  korvel_json_string(_window "${_g}" window)
  set(_commands "")
  string(JSON _groups LENGTH "${_g}" commands)
  math(EXPR _glast "${_groups} - 1")
  foreach(j RANGE ${_glast})
    string(JSON _group MEMBER "${_g}" commands ${j})
    string(JSON _n LENGTH "${_g}" commands ${_group})
    math(EXPR _nlast "${_n} - 1")
    foreach(k RANGE ${_nlast})
      string(JSON _cmd GET "${_g}" commands ${_group} ${k})
      string(APPEND _commands "            \"plugin:${_group}|${_cmd}\",\n")
    endforeach()
  endforeach()
  set(_urls "")
  string(JSON _n LENGTH "${_g}" opener_urls)
  math(EXPR _nlast "${_n} - 1")
  foreach(k RANGE ${_nlast})
    korvel_json_string(_url "${_g}" opener_urls ${k})
    string(APPEND _urls "            ${_url},\n")
  endforeach()
  string(APPEND KORVEL_CFG_GRANTS
    "    config.grants.push_back(Grant{\n        ${_window},\n        {\n${_commands}        },\n"
    "        {\n${_urls}        },\n    });\n")
endforeach()

# Bundle
set(KORVEL_CFG_ICONS "")
string(JSON _n LENGTH "${KORVEL_CONFIG_bundle}" icons)
math(EXPR _nlast "${_n} - 1")
foreach(k RANGE ${_nlast})
  korvel_json_string(_icon "${KORVEL_CONFIG_bundle}" icons ${k})
  string(APPEND KORVEL_CFG_ICONS "    config.bundle.icons.push_back(${_icon});\n")
endforeach()
korvel_json_string(KORVEL_CFG_MIN_SYSTEM "${KORVEL_CONFIG_bundle}" minimum_system_version)
string(JSON _min_macos GET "${KORVEL_CONFIG_bundle}" minimum_system_version)
set(KORVEL_MIN_MACOS ${_min_macos} CACHE INTERNAL "")

configure_file(${CMAKE_CURRENT_LIST_DIR}/core/app_config_data.cpp.in
               ${CMAKE_BINARY_DIR}/generated/korvel/app_config_data.cpp @ONLY)
