# Writes one Windows installer: cmake -P make_msi.cmake with the settings of a
# build tree's msi-<scope>.cmake (written by zel_windows_installer()) and
#   -DZEL_MSI_CONFIG=<that file>   [-DZEL_MSI_VERSION=x.y.z] [-DZEL_MSI_OUTPUT=file.msi]
# The build tree and the other width's are installed into a staging folder
# and wixl makes the package from ZEL_filter.wxs.in; msibuild then adds what
# wixl has no element for: the PATH entry (Environment table), the removal of
# the settings folder when REMOVESETTINGS=1, and the removal of an older
# version before anything is installed (so its uninstall cannot take away
# the new version's service or firewall rule).
cmake_minimum_required(VERSION 3.22)
include(${ZEL_MSI_CONFIG})
if(NOT ZEL_MSI_VERSION)
  set(ZEL_MSI_VERSION ${ZEL_MSI_DEFAULT_VERSION})
endif()
if(NOT ZEL_MSI_OUTPUT)
  set(ZEL_MSI_OUTPUT ${ZEL_MSI_PACKAGE_DIR}/ZEL_filter-${ZEL_MSI_VERSION}-win${ZEL_MSI_BITS}${ZEL_MSI_SUFFIX}.msi)
endif()

# What differs between the per-machine package (the server as a service,
# a firewall rule, settings in ProgramData) and the per-user one (no
# administrator: the server at logon, settings in %APPDATA%\zel_filter, the
# folder zelwheel uses too).
set(ZEL_MSI_WIN64 "")
set(ZEL_MSI_WIN64_SEARCH "")
if(ZEL_MSI_BITS EQUAL 64)
  set(ZEL_MSI_WIN64_SEARCH " Win64=\"yes\"")
endif()
set(options "
              <RegistryValue Root=\"@ZEL_MSI_ROOT@\" Key=\"Software\\ZEL_filter\\zel-alpaca\" Name=\"Port\" Type=\"string\" Value=\"[ALPACAPORT]\"/>
              <RegistryValue Root=\"@ZEL_MSI_ROOT@\" Key=\"Software\\ZEL_filter\\zel-alpaca\" Name=\"Bind\" Type=\"string\" Value=\"[ALPACABIND]\"/>
              <RegistryValue Root=\"@ZEL_MSI_ROOT@\" Key=\"Software\\ZEL_filter\\zel-alpaca\" Name=\"Arguments\" Type=\"string\" Value=\"[ALPACAARGS]\"/>
")
# The options: a saved one unless given on the command line, else the
# default; settled in both sequences (a run with a user interface and one without).
set(settle "
      <Custom Action=\"PortFromSaved\" After=\"AppSearch\">NOT ALPACAPORT AND SAVEDPORT</Custom>
      <Custom Action=\"PortDefault\" After=\"PortFromSaved\">NOT ALPACAPORT</Custom>
      <Custom Action=\"BindFromSaved\" After=\"PortDefault\">NOT ALPACABIND AND SAVEDBIND</Custom>
      <Custom Action=\"BindDefault\" After=\"BindFromSaved\">NOT ALPACABIND</Custom>
      <Custom Action=\"ArgsFromSaved\" After=\"BindDefault\">NOT ALPACAARGS AND SAVEDARGS</Custom>")
set(ZEL_MSI_ACTIONS "
    <CustomAction Id=\"PortFromSaved\" Property=\"ALPACAPORT\" Value=\"[SAVEDPORT]\"/>
    <CustomAction Id=\"PortDefault\" Property=\"ALPACAPORT\" Value=\"11111\"/>
    <CustomAction Id=\"BindFromSaved\" Property=\"ALPACABIND\" Value=\"[SAVEDBIND]\"/>
    <CustomAction Id=\"BindDefault\" Property=\"ALPACABIND\" Value=\"::\"/>
    <CustomAction Id=\"ArgsFromSaved\" Property=\"ALPACAARGS\" Value=\"[SAVEDARGS]\"/>
    <CustomAction Id=\"SettingsToRemove\" Property=\"SETTINGSDIR\" Value=\"[DATADIR]\"/>
@ZEL_MSI_SCOPE_ACTIONS@
    <InstallUISequence>@settle@
    </InstallUISequence>
    <InstallExecuteSequence>@settle@
      <Custom Action=\"SettingsToRemove\" After=\"ArgsFromSaved\">REMOVE=\"ALL\" AND REMOVESETTINGS=1 AND NOT UPGRADINGPRODUCTCODE</Custom>
@ZEL_MSI_SCOPE_SEQUENCE@
    </InstallExecuteSequence>")
if(ZEL_MSI_SCOPE_NAME STREQUAL "machine")
  set(ZEL_MSI_TITLE "${ZEL_MSI_BITS}-bit")
  # One ZEL_filter per machine: either width's package replaces the other's.
  set(ZEL_MSI_UPGRADE_CODE A2299BD0-D828-4C88-AFF2-737693D305A7)
  set(ZEL_MSI_DATA_GUID 2645B3E8-CD94-4513-8FB6-0ABB9A30D6CB)
  set(ZEL_MSI_MENU_GUID 0EECF153-2A19-43A7-AD57-832B6A0B3302)
  set(ZEL_MSI_MENU_SDK_GUID 84B8B33F-51E6-4AC3-869D-BD43CE63C2EB)
  set(ZEL_MSI_SERVER_TEXT "It runs as the Windows service \"zel-alpaca\" (ZEL_filter Alpaca server)
under the LocalService account and starts at boot, before anyone logs on.
Its filter names are kept in %ProgramData%\\ZEL_filter\\wheels.json, its log in
%ProgramData%\\ZEL_filter\\zel-alpaca.log (one older log beside it). Windows
Defender Firewall lets it in on private and domain networks (the rule
\"ZEL_filter zel-alpaca\": the HTTP port and discovery on UDP 32227). After a
change of its options, restart it (Services, or: sc stop zel-alpaca, then
sc start zel-alpaca, from an administrator console).")
  set(ZEL_MSI_REMOVE_TEXT "the service, the firewall rule")
  set(ZEL_MSI_DATA_TEXT "%ProgramData%\\ZEL_filter")
  set(ZEL_MSI_SCOPE perMachine)
  set(ZEL_MSI_ROOT HKLM)
  set(ZEL_MSI_ENV_SYSTEM "*")
  set(ZEL_MSI_PROGRAMS_PARENT_OPEN "")
  set(ZEL_MSI_PROGRAMS_PARENT_CLOSE "")
  if(ZEL_MSI_BITS EQUAL 64)
    set(ZEL_MSI_PROGRAM_FILES ProgramFiles64Folder)
    set(ZEL_MSI_WIN64 " Win64=\"yes\"")
  else()
    set(ZEL_MSI_PROGRAM_FILES ProgramFilesFolder)
  endif()
  # The service runs as LocalService (no rights beyond its own; its settings
  # and log in %ProgramData%\ZEL_filter) and starts at boot.
  set(ZEL_MSI_ALPACA_EXTRA "
              <ServiceInstall Id=\"AlpacaService\" Name=\"zel-alpaca\" DisplayName=\"ZEL_filter Alpaca server\"
                  Description=\"Serves the connected ZEL filter wheels to ASCOM Alpaca clients (zel-alpaca).\"
                  Type=\"ownProcess\" Start=\"auto\" ErrorControl=\"normal\" Account=\"NT AUTHORITY\\LocalService\" Arguments=\"--service\"/>
              <ServiceControl Id=\"AlpacaServiceControl\" Name=\"zel-alpaca\" Start=\"install\" Stop=\"both\" Remove=\"uninstall\" Wait=\"yes\"/>${options}")
  set(ZEL_MSI_DATA_DIRECTORY "
      <Directory Id=\"CommonAppDataFolder\">
        <Directory Id=\"DATADIR\" Name=\"ZEL_filter\">
          <Component Id=\"DataFolder\" Guid=\"@ZEL_MSI_DATA_GUID@\"><CreateFolder/></Component>
        </Directory>
      </Directory>")
  # The firewall: one rule name for the HTTP port and discovery, for this
  # program alone, on private and domain networks. Removed before it is
  # added (a repair makes no second one) and at the uninstall, unless that
  # uninstall is an upgrade's, whose new version has just added it.
  set(rule "name=&quot;ZEL_filter zel-alpaca&quot; dir=in action=allow profile=private,domain program=&quot;[BINDIR]zel-alpaca.exe&quot;")
  set(ZEL_MSI_SCOPE_ACTIONS "
    <CustomAction Id=\"FindNetsh\" Property=\"NETSH\" Value=\"[SystemFolder]netsh.exe\"/>
    <CustomAction Id=\"FindServer\" Property=\"ALPACAEXE\" Value=\"[#@ZEL_MSI_ALPACA_FILE@]\"/>
    <CustomAction Id=\"ServiceStopAndWait\" Property=\"ALPACAEXE\" ExeCommand=\"--stop-service\"
        Execute=\"deferred\" Impersonate=\"no\" Return=\"ignore\"/>
    <CustomAction Id=\"FirewallRemove\" Property=\"NETSH\" ExeCommand=\"advfirewall firewall delete rule name=&quot;ZEL_filter zel-alpaca&quot;\"
        Execute=\"deferred\" Impersonate=\"no\" Return=\"ignore\"/>
    <CustomAction Id=\"FirewallAddHttp\" Property=\"NETSH\" ExeCommand=\"advfirewall firewall add rule ${rule} protocol=TCP localport=[ALPACAPORT]\"
        Execute=\"deferred\" Impersonate=\"no\" Return=\"ignore\"/>
    <CustomAction Id=\"FirewallAddDiscovery\" Property=\"NETSH\" ExeCommand=\"advfirewall firewall add rule ${rule} protocol=UDP localport=32227\"
        Execute=\"deferred\" Impersonate=\"no\" Return=\"ignore\"/>")
  set(ZEL_MSI_SCOPE_SEQUENCE "
      <Custom Action=\"FindNetsh\" After=\"SettingsToRemove\"/>
      <Custom Action=\"FindServer\" After=\"FindNetsh\"/>
      <Custom Action=\"ServiceStopAndWait\" After=\"FindServer\">Installed</Custom>
      <Custom Action=\"FirewallRemove\" After=\"InstallServices\">NOT UPGRADINGPRODUCTCODE</Custom>
      <Custom Action=\"FirewallAddHttp\" After=\"FirewallRemove\">NOT REMOVE=\"ALL\"</Custom>
      <Custom Action=\"FirewallAddDiscovery\" After=\"FirewallAddHttp\">NOT REMOVE=\"ALL\"</Custom>")
else()
  set(ZEL_MSI_TITLE "${ZEL_MSI_BITS}-bit, for this user")
  set(ZEL_MSI_UPGRADE_CODE 16900E5E-125F-43E9-8962-CB9C5A54FA5A)
  set(ZEL_MSI_DATA_GUID 616E13B3-580D-476D-BE59-04A292C473B4)
  set(ZEL_MSI_MENU_GUID 56BBDC2B-8A3C-43AF-9182-6FF2632CBEA1)
  set(ZEL_MSI_MENU_SDK_GUID 36DE77F1-D78C-457C-AB57-637E908D5358)
  set(ZEL_MSI_SERVER_TEXT "It starts when you log on (the Run entry \"ZEL_filter zel-alpaca\"), without
a window, and stops when you log off. Its filter names are zelwheel's,
%APPDATA%\\zel_filter\\wheels.json, its log %APPDATA%\\zel_filter\\zel-alpaca.log.
No firewall rule is added (that takes an administrator): Windows asks at
its first start, unless Bind is 127.0.0.1. After a change of its options,
log off and on again.")
  set(ZEL_MSI_REMOVE_TEXT "the logon entry")
  set(ZEL_MSI_DATA_TEXT "%APPDATA%\\zel_filter")
  set(ZEL_MSI_SCOPE perUser)
  set(ZEL_MSI_ROOT HKCU)
  set(ZEL_MSI_ENV_SYSTEM "")
  set(ZEL_MSI_PROGRAM_FILES LocalAppDataFolder)
  set(ZEL_MSI_PROGRAMS_PARENT_OPEN "        <Directory Id=\"UserPrograms\" Name=\"Programs\">")
  set(ZEL_MSI_PROGRAMS_PARENT_CLOSE "        </Directory>")
  # At logon, from the user's Run key; settings and log with zelwheel's.
  set(ZEL_MSI_ALPACA_EXTRA "
              <RegistryValue Root=\"HKCU\" Key=\"Software\\Microsoft\\Windows\\CurrentVersion\\Run\" Name=\"ZEL_filter zel-alpaca\"
                  Type=\"string\" Value=\"&quot;[BINDIR]zel-alpaca.exe&quot; --logon\"/>${options}")
  set(ZEL_MSI_DATA_DIRECTORY "
      <Directory Id=\"AppDataFolder\">
        <Directory Id=\"DATADIR\" Name=\"zel_filter\">
          <Component Id=\"DataFolder\" Guid=\"@ZEL_MSI_DATA_GUID@\"><CreateFolder/>
            <RegistryValue Root=\"HKCU\" Key=\"Software\\ZEL_filter\\Installer\" Name=\"Settings\" Type=\"integer\" Value=\"1\" KeyPath=\"yes\"/>
          </Component>
        </Directory>
      </Directory>")
  # Before its files go, the server started at logon is stopped.
  set(ZEL_MSI_SCOPE_ACTIONS "
    <CustomAction Id=\"FindServer\" Property=\"ALPACAEXE\" Value=\"[#@ZEL_MSI_ALPACA_FILE@]\"/>
    <CustomAction Id=\"LogonStopAndWait\" Property=\"ALPACAEXE\" ExeCommand=\"--stop-logon\"
        Execute=\"deferred\" Impersonate=\"yes\" Return=\"ignore\"/>")
  set(ZEL_MSI_SCOPE_SEQUENCE "
      <Custom Action=\"FindServer\" After=\"SettingsToRemove\"/>
      <Custom Action=\"LogonStopAndWait\" After=\"FindServer\">Installed</Custom>")
endif()
set(ZEL_MSI_SETTINGS_COMPONENT DataFolder)
set(ZEL_MSI_DATA_REF "      <ComponentRef Id=\"DataFolder\"/>\n")
string(CONFIGURE "${ZEL_MSI_ALPACA_EXTRA}" ZEL_MSI_ALPACA_EXTRA @ONLY)
string(APPEND ZEL_MSI_ALPACA_EXTRA "\n")

set(work ${ZEL_MSI_WORK_DIR}/${ZEL_MSI_SCOPE_NAME}-${ZEL_MSI_VERSION})
file(REMOVE_RECURSE ${work})
foreach(tree this other)
  if(tree STREQUAL "this")
    set(dir ${ZEL_MSI_BUILD_DIR})
  else()
    set(dir ${ZEL_MSI_OTHER_BUILD_DIR})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${dir} --prefix ${work}/${tree}
    OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cmake --install ${dir} failed")
  endif()
endforeach()

# Ids for wixl: a stable name made from the file's place in the package.
function(zel_msi_id prefix relative out)
  string(MD5 hash "${ZEL_MSI_SCOPE_NAME}/${relative}")
  string(SUBSTRING ${hash} 0 24 hash)
  set(${out} ${prefix}${hash} PARENT_SCOPE)
endfunction()

set(refs_programs "")
set(refs_sdk "")
# zel_msi_files(VAR FEATURE INDENT RELATIVE_DIR SOURCE_DIR file...): one
# component per file, appended to VAR, and referenced by FEATURE.
macro(zel_msi_files var feature indent relative source)
  foreach(name ${ARGN})
    zel_msi_id(c "${relative}/${name}" component)
    zel_msi_id(f "${relative}/${name}" file)
    # wixl takes the sources relative to its working folder.
    file(RELATIVE_PATH from ${work} ${source}/${name})
    set(extra "")
    if(name STREQUAL "zel-alpaca.exe")
      set(extra "${ZEL_MSI_ALPACA_EXTRA}")
    endif()
    string(APPEND ${var} "${indent}<Component Id=\"${component}\" Guid=\"*\"${ZEL_MSI_WIN64}>\n"
      "${indent}  <File Id=\"${file}\" Name=\"${name}\" Source=\"${from}\" KeyPath=\"yes\"/>\n"
      "${extra}${indent}</Component>\n")
    string(APPEND refs_${feature} "      <ComponentRef Id=\"${component}\"/>\n")
    if(name STREQUAL "zelwheel.exe")
      set(ZEL_MSI_PATH_COMPONENT ${component})
    endif()
    if(name STREQUAL "zel-alpaca.exe")
      set(ZEL_MSI_ALPACA_COMPONENT ${component})
      set(ZEL_MSI_ALPACA_FILE ${file})
    endif()
  endforeach()
endmacro()
# zel_msi_tree(VAR INDENT RELATIVE_DIR SOURCE_DIR): what a folder holds, all
# the way down, for the SDK, in VAR.
function(zel_msi_tree var indent relative source)
  file(GLOB entries RELATIVE ${source} ${source}/*)
  list(SORT entries)
  set(text "")
  set(files "")
  foreach(entry ${entries})
    if(IS_DIRECTORY ${source}/${entry})
      zel_msi_id(d "${relative}/${entry}" dir)
      string(APPEND text "${indent}<Directory Id=\"${dir}\" Name=\"${entry}\">\n")
      zel_msi_tree(sub "${indent}  " "${relative}/${entry}" ${source}/${entry})
      string(APPEND text "${sub}${indent}</Directory>\n")
    else()
      list(APPEND files ${entry})
    endif()
  endforeach()
  zel_msi_files(text sdk "${indent}" "${relative}" ${source} ${files})
  set(${var} "${text}" PARENT_SCOPE)
  set(refs_sdk "${refs_sdk}" PARENT_SCOPE)
endfunction()

# bin\: the programs and the DLLs they load; the top: the README and the licence.
set(ZEL_MSI_BIN_COMPONENTS "")
zel_msi_files(ZEL_MSI_BIN_COMPONENTS programs "            " bin ${work}/this/bin
  ZEL_filter.dll ZEL_filter_sim.dll zelwheel.exe zel-alpaca.exe)
configure_file(${ZEL_MSI_TEMPLATES}/README-installed.txt.in ${work}/README.lf @ONLY)
configure_file(${work}/README.lf ${work}/top/README.txt @ONLY NEWLINE_STYLE CRLF)
file(COPY ${work}/this/LICENSE.txt DESTINATION ${work}/top)
set(ZEL_MSI_TOP_COMPONENTS "")
zel_msi_files(ZEL_MSI_TOP_COMPONENTS programs "          " top ${work}/top README.txt LICENSE.txt)

# sdk\: the API guide, the examples, and bin\, include\, lib\ of each width
# (the zips' layout, so the CMake package works from either folder).
set(sdk ${work}/sdk)
file(COPY ${work}/this/API-GUIDE.txt ${work}/this/examples DESTINATION ${sdk})
foreach(tree this other)
  if(tree STREQUAL "this")
    set(arch ${ZEL_MSI_ARCH})
  else()
    set(arch ${ZEL_MSI_OTHER_ARCH})
  endif()
  file(COPY ${work}/${tree}/include ${work}/${tree}/lib DESTINATION ${sdk}/${arch})
  file(COPY ${work}/${tree}/bin/ZEL_filter.dll ${work}/${tree}/bin/ZEL_filter_sim.dll DESTINATION ${sdk}/${arch}/bin)
endforeach()
zel_msi_tree(ZEL_MSI_SDK_COMPONENTS "            " sdk ${sdk})

set(ZEL_MSI_PROGRAM_REFS "${refs_programs}")
set(ZEL_MSI_SDK_REFS "${refs_sdk}")
# Twice: the scope's actions, put in on the first pass, name the server's file.
string(CONFIGURE "${ZEL_MSI_ACTIONS}" ZEL_MSI_ACTIONS @ONLY)
string(CONFIGURE "${ZEL_MSI_ACTIONS}" ZEL_MSI_ACTIONS @ONLY)
string(CONFIGURE "${ZEL_MSI_DATA_DIRECTORY}" ZEL_MSI_DATA_DIRECTORY @ONLY)
string(APPEND ZEL_MSI_PROGRAM_REFS "${ZEL_MSI_DATA_REF}")
configure_file(${ZEL_MSI_TEMPLATES}/ZEL_filter.wxs.in ${work}/ZEL_filter.wxs @ONLY)

get_filename_component(output_dir ${ZEL_MSI_OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
file(REMOVE ${ZEL_MSI_OUTPUT})
execute_process(COMMAND ${ZEL_MSI_WIXL} -a ${ZEL_MSI_WIXL_ARCH} -o ${ZEL_MSI_OUTPUT} ${work}/ZEL_filter.wxs
  WORKING_DIRECTORY ${work} RESULT_VARIABLE failed)
if(failed OR NOT EXISTS ${ZEL_MSI_OUTPUT})
  message(FATAL_ERROR "wixl failed on ${work}/ZEL_filter.wxs")
endif()

# The tables wixl does not write. The PATH entry: '=' set at install, '-'
# removed at uninstall, '*' the machine's variable (not for the per-user
# package); "[~];" appends to what is there.
set(queries
  "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
  "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('PathEntry', '=-${ZEL_MSI_ENV_SYSTEM}PATH', '[~]%SEMI%[BINDIR]', '${ZEL_MSI_PATH_COMPONENT}')"
  "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('RemoveEnvironmentStrings', '', 3300)"
  "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('WriteEnvironmentStrings', '', 5200)"
  # The settings folder: its files and the folder itself, where SETTINGSDIR
  # names it (only at an uninstall asked to with REMOVESETTINGS=1); the
  # files the server writes there by name too (wine's installer takes no wildcard).
  "INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('SettingsFiles', '${ZEL_MSI_SETTINGS_COMPONENT}', '*', 'SETTINGSDIR', 2)")
foreach(name wheels.json wheels.json.lock zel-alpaca.log zel-alpaca.log.1)
  string(MAKE_C_IDENTIFIER "Settings_${name}" key)
  list(APPEND queries "INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('${key}', '${ZEL_MSI_SETTINGS_COMPONENT}', '${name}', 'SETTINGSDIR', 2)")
endforeach()
list(APPEND queries
  "INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `DirProperty`, `InstallMode`) VALUES ('SettingsFolder', '${ZEL_MSI_SETTINGS_COMPONENT}', 'SETTINGSDIR', 2)"
  "UPDATE `InstallExecuteSequence` SET `Sequence` = 1410 WHERE `Action` = 'RemoveExistingProducts'")
# wixl places every custom action at the end: each goes where it belongs
# (the settings folder once the folders are resolved).
# The options are settled before the launch conditions check them; the
# firewall rule is changed within the installation's script, with the files
# and the service in place. Before the service manager is asked to stop the
# service, `zel-alpaca --stop-service` stops it and waits for its process to
# end (wine's installer does not wait, and the files of a running program
# cannot be removed).
set(places PortFromSaved 51 PortDefault 52 BindFromSaved 53 BindDefault 54 ArgsFromSaved 55
  SettingsToRemove 1001 FindNetsh 57 FindServer 1002 ServiceStopAndWait 1890 LogonStopAndWait 1890 FirewallRemove 5910 FirewallAddHttp 5911 FirewallAddDiscovery 5912)
while(places)
  list(POP_FRONT places action sequence)
  foreach(table InstallExecuteSequence InstallUISequence)
    list(APPEND queries "UPDATE `${table}` SET `Sequence` = ${sequence} WHERE `Action` = '${action}'")
  endforeach()
endwhile()
list(APPEND queries
  "UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED%SEMI%WIX_UPGRADE_DETECTED%SEMI%ALPACAPORT%SEMI%ALPACABIND%SEMI%ALPACAARGS%SEMI%REMOVESETTINGS' WHERE `Property` = 'SecureCustomProperties'")
foreach(query ${queries})
  string(REPLACE "%SEMI%" ";" query "${query}")
  execute_process(COMMAND ${ZEL_MSI_MSIBUILD} ${ZEL_MSI_OUTPUT} -q "${query}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "msibuild failed: ${query}")
  endif()
endforeach()
file(SIZE ${ZEL_MSI_OUTPUT} size)
math(EXPR kib "${size} / 1024")
message(STATUS "Installer: ${ZEL_MSI_OUTPUT} (${kib} KiB)")
