# The installer's pages, switches and uninstall entry as a station engineer meets them, on top of
# CMake's NSIS template as cmake/packaging.cmake writes it into the build folder. Included from
# there once that template is written, where makensis is at hand.

# One component only (the virtual sensor is not part of the Windows packages): a components page
# would offer nothing but unticking the tool, which installs an uninstaller with shortcuts to
# missing files. So there is no page, and the whole tree is installed.
set(CPACK_MONOLITHIC_INSTALL ON)
unset(CPACK_COMPONENTS_ALL)
# The options page's "Desktop Icon" box makes the window program's shortcut on the desktop.
set(CPACK_CREATE_DESKTOP_LINKS VeltranoFingerprintTest)
# The uninstall entry's help is the installed user's guide: a station often has no network.
set(CPACK_NSIS_HELP_LINK "$INSTDIR\\\\User's guide.txt")
string(APPEND CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  WriteRegStr SHCTX \\\"${uninstallKey}\\\" InstallLocation \\\"$INSTDIR\\\"")

# The station's folder in ProgramData: one records file for every account, and the settings file.
# The operators' group (Users, by its SID so that a Windows in any language finds it, or the one
# /GROUP= names) may list the folder and make files in it, and read and write the files, but not
# delete any: neither the folder's nor the files' rights allow it, and OWNER RIGHTS takes from the
# maker of a file the right to change its rights, so nobody but an administrator removes what
# others wrote. The settings file is made here when there is none, with only comments, readable
# by the group and changed by administrators alone: a file an operator could make there would set
# the commands every run starts. An existing one, and the records, stay as they are, also when the
# tool is uninstalled.
string(APPEND CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  ReadEnvStr $R0 ProgramData
  StrCpy $R0 \\\"$R0\\\\Veltrano\\\\fingerprint-test\\\"
  CreateDirectory \\\"$R0\\\"
  IfFileExists \\\"$R0\\\\station.ini\\\" stationSettingsKept
    FileOpen $R1 \\\"$R0\\\\station.ini\\\" w
    FileWrite $R1 \\\"; fingerprint-test's station settings, each key the name of a long option: db, station, serial-pattern, upload,$\\\\r$\\\\n\\\"
    FileWrite $R1 \\\"; retest-limit, retest-offline, before-run, after-run, hook-timeout. 'fingerprint-test settings' shows what is in force.$\\\\r$\\\\n\\\"
    FileWrite $R1 \\\"; Write a backslash twice, and a value with a comma in double quotes.$\\\\r$\\\\n\\\"
    FileWrite $R1 \\\"[General]$\\\\r$\\\\n;station=ST-01$\\\\r$\\\\n;upload=postgresql://st-01@line-db:5432/line$\\\\r$\\\\n\\\"
    FileClose $R1
  stationSettingsKept:
  !insertmacro StationRights '\\\"$R0\\\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F \\\"$STATION_GROUP:(RX,WD)\\\" \\\"$STATION_GROUP:(OI)(IO)(R,W)\\\" *S-1-3-4:(OI)(IO)(R,W)'
  !insertmacro StationRights '\\\"$R0\\\\station.ini\\\" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F \\\"$STATION_GROUP:R\\\"'")

set(nsisTemplateFile ${CMAKE_BINARY_DIR}/cpack-templates/NSIS.template.in)
file(READ ${nsisTemplateFile} nsisTemplate)

# Replaces a piece of CMake's template; a CMake whose template no longer has it stops the
# configure, so a change of the template is never missed silently.
function(nsis_template_replace old new)
    string(FIND "${nsisTemplate}" "${old}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "CMake's NSIS template (${CMAKE_ROOT}) lacks \"${old}\": see cmake/nsis-station.cmake")
    endif()
    string(REPLACE "${old}" "${new}" nsisTemplate "${nsisTemplate}")
    set(nsisTemplate "${nsisTemplate}" PARENT_SCOPE)
endfunction()

# The line under the pages names what is being installed, not the installer builder's version
# (CPack's own setting adds a /TRIM that Debian's makensis refuses).
nsis_template_replace("@CPACK_NSIS_BRANDING_TEXT_CODE@" "@CPACK_NSIS_BRANDING_TEXT_CODE@
  BrandingText \"${PROJECT_NAME} ${PROJECT_VERSION}\"")

# The licence is MIT and the notices' licences are permissive to a user too: there is nothing to
# agree to, so the page is read and left with Next.
nsis_template_replace("  @CPACK_NSIS_LICENSE_PAGE@" [=[
  !define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
  !define MUI_LICENSEPAGE_TEXT_BOTTOM "Click Next to continue."
  @CPACK_NSIS_LICENSE_PAGE@]=])

# An older version always goes before the new one is installed: kept beside it, its files would
# stay for good, even after an uninstall. The question names both versions; Cancel installs nothing.
nsis_template_replace([=[
  MessageBox MB_YESNOCANCEL|MB_ICONEXCLAMATION \
  "@CPACK_NSIS_PACKAGE_NAME@ is already installed. $\n$\nDo you want to uninstall the old version before installing the new one?" \
  /SD IDYES IDYES uninst IDNO inst
  Abort]=] [=[
  ReadRegStr $1 HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@" "DisplayVersion"
  MessageBox MB_OKCANCEL|MB_ICONINFORMATION \
  "@CPACK_NSIS_PACKAGE_NAME@ $1 is installed. Setup uninstalls version $1 first, then installs version @CPACK_PACKAGE_VERSION@.$\n$\nClick OK to replace $1 with @CPACK_PACKAGE_VERSION@, or Cancel to keep $1 and quit Setup." \
  /SD IDOK IDOK uninst
  Abort]=])

# /PATH=all, /PATH=user or /PATH=none: the options page's PATH choice from the command line, for a
# silent install above all. It is read before an older version is removed, so a wrong one leaves
# the station as it was.
nsis_template_replace("Function .onInit\n" [=[
Var STATION_PATH
Function StationPathOption
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PATH=" $STATION_PATH
  IfErrors 0 +2
    StrCpy $STATION_PATH ""
  StrCmp $STATION_PATH "" done
  StrCmp $STATION_PATH "all" done
  StrCmp $STATION_PATH "user" done
  StrCmp $STATION_PATH "none" done
  MessageBox MB_OK|MB_ICONSTOP "/PATH=$STATION_PATH is not known: /PATH=all puts the programs on the PATH of all users, /PATH=user on yours, /PATH=none on neither." /SD IDOK
  Abort
  done:
FunctionEnd

Function .onInit
  Call StationPathOption
  Call StationGroupOption
]=])
nsis_template_replace("  noOptionsPage:\nFunctionEnd" [=[
    StrCmp $STATION_PATH "" noOptionsPage
    StrCpy $R0 0
    StrCpy $R1 0
    StrCpy $R2 0
    StrCmp $STATION_PATH "none" 0 +2
      StrCpy $R0 1
    StrCmp $STATION_PATH "all" 0 +2
      StrCpy $R1 1
    StrCmp $STATION_PATH "user" 0 +2
      StrCpy $R2 1
    !insertmacro MUI_INSTALLOPTIONS_WRITE "NSIS.InstallOptions.ini" "Field 2" "State" $R0
    !insertmacro MUI_INSTALLOPTIONS_WRITE "NSIS.InstallOptions.ini" "Field 3" "State" $R1
    !insertmacro MUI_INSTALLOPTIONS_WRITE "NSIS.InstallOptions.ini" "Field 4" "State" $R2

  noOptionsPage:
FunctionEnd]=])

# NSIS holds at most NSIS_MAX_STRLEN characters in a string: a longer PATH reads as empty, and an
# edit of that written back would wipe the station's PATH. So a PATH that cannot be read in full,
# or would not fit with the programs' folder added, is left as it is, and the installer (or the
# uninstaller) says so and what to do by hand. The template's own addition judged the length by the
# process's PATH (the machine's and the user's together), not by the value it edits, and wrote the
# folder alone over a value it could not read; its removal is used once the value is known to fit.
nsis_template_replace("Section \"-Add to path\"\n" [=[
; The PATH the options page chose (the machine's or the user's) into $1, and $2 1 when it exists
; but cannot be read in full (ReadRegStr fails alike for a value too long and for none at all).
!macro StationReadPath un
Function ${un}StationReadPath
  Push $R8
  Push $R9
  StrCpy $2 0
  StrCpy $R9 0
  ClearErrors
  StrCmp $ADD_TO_PATH_ALL_USERS "1" machine
    ReadRegStr $1 ${NT_current_env} "PATH"
    IfErrors 0 done
    userValues:
      EnumRegValue $R8 ${NT_current_env} $R9
      StrCmp $R8 "" done
      IntOp $R9 $R9 + 1
      StrCmp $R8 "PATH" 0 userValues
      StrCpy $2 1
      Goto done
  machine:
    ReadRegStr $1 ${NT_all_env} "PATH"
    IfErrors 0 done
    machineValues:
      EnumRegValue $R8 ${NT_all_env} $R9
      StrCmp $R8 "" done
      IntOp $R9 $R9 + 1
      StrCmp $R8 "PATH" 0 machineValues
      StrCpy $2 1
  done:
  ClearErrors
  Pop $R9
  Pop $R8
FunctionEnd
!macroend
!insertmacro StationReadPath ""
!insertmacro StationReadPath "un."

Function StationAddToPath
  Exch $0
  Push $1
  Push $2
  Push $3
  Call StationReadPath
  StrCmp $2 "1" tooLong
  Push "$1;"
  Push "$0;"
  Call StrStr
  Pop $3
  StrCmp $3 "" 0 done
  StrCpy $3 $1 1 -1
  StrCmp $3 ";" 0 +2
    StrCpy $1 $1 -1
  StrCmp $1 "" 0 +3
    StrCpy $1 $0
    Goto +2
    StrCpy $1 "$1;$0"
  StrLen $3 $1
  IntCmp $3 ${NSIS_MAX_STRLEN} tooLong 0 tooLong
  StrCmp $ADD_TO_PATH_ALL_USERS "1" 0 +3
    WriteRegExpandStr ${NT_all_env} "PATH" $1
    Goto +2
    WriteRegExpandStr ${NT_current_env} "PATH" $1
  SendMessage ${HWND_BROADCAST} ${WM_WININICHANGE} 0 "STR:Environment" /TIMEOUT=5000
  Goto done
  tooLong:
    MessageBox MB_OK|MB_ICONEXCLAMATION "The PATH is too long for Setup to change (it edits at most ${NSIS_MAX_STRLEN} characters), so $0 is not added to it. Add it by hand, or start fingerprint-test with its folder." /SD IDOK
    DetailPrint "The PATH is too long to change: $0 is not added to it."
    ; The uninstaller then leaves the PATH alone too.
    StrCpy $DO_NOT_ADD_TO_PATH 1
    WriteRegStr SHCTX "Software\Microsoft\Windows\CurrentVersion\Uninstall\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@" "DoNotAddToPath" 1
    WriteRegStr SHCTX "Software\Microsoft\Windows\CurrentVersion\Uninstall\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@" "AddToPathAllUsers" 0
    WriteRegStr SHCTX "Software\Microsoft\Windows\CurrentVersion\Uninstall\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@" "AddToPathCurrentUser" 0
  done:
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function un.StationRemoveFromPath
  Exch $0
  Push $1
  Push $2
  Call un.StationReadPath
  StrCmp $2 "1" 0 fits
    MessageBox MB_OK|MB_ICONEXCLAMATION "The PATH is too long for the uninstaller to change (it edits at most ${NSIS_MAX_STRLEN} characters), so $0 stays in it. Take it out by hand." /SD IDOK
    DetailPrint "The PATH is too long to change: $0 stays in it."
    Goto done
  fits:
    Push $0
    Call un.RemoveFromPath
  done:
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Section "-Add to path"
]=])
nsis_template_replace("    Call AddToPath\n  doNotAddToPath:" "    Call StationAddToPath\n  doNotAddToPath:")

# The uninstall takes the programs off the PATH only where the install put them (the template
# tests a variable that does not exist). An uninstaller started from its folder runs from a copy in
# %TEMP%\~nsuN.tmp, which cannot go while it runs; NSIS has the folder and then the copy removed at
# the next restart, and the folder, not yet empty then, stayed for good. Its removal is asked for
# once more here, after the copy's, so the restart takes both.
nsis_template_replace([=[
  StrCmp $DO_NOT_ADD_TO_PATH_ "1" doNotRemoveFromPath 0
    Call un.RemoveFromPath
  doNotRemoveFromPath:]=] [=[
  StrCmp $DO_NOT_ADD_TO_PATH "1" doNotRemoveFromPath 0
    Call un.StationRemoveFromPath
  doNotRemoveFromPath:

  StrLen $R0 "$TEMP\~nsu"
  StrCpy $R1 $EXEDIR $R0
  StrCmp $R1 "$TEMP\~nsu" 0 +2
    RMDir /REBOOTOK "$EXEDIR"]=])

# The group option and the rights' macro come before the section that uses them.
nsis_template_replace("Section \"-Core installation\"\n" [=[
; /GROUP=NAME: the group whose members run the tool and write the station's records (Users when
; not given).
Var STATION_GROUP
Function StationGroupOption
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/GROUP=" $STATION_GROUP
  IfErrors 0 +2
    StrCpy $STATION_GROUP "*S-1-5-32-545"
  StrCmp $STATION_GROUP "" 0 +3
    MessageBox MB_OK|MB_ICONSTOP "/GROUP= needs the name of the group whose members run the tool, such as /GROUP=Operators." /SD IDOK
    Abort
FunctionEnd

; Sets rights with icacls, and says what to do when it could not.
!macro StationRights arguments
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" ${arguments}'
  Pop $R2
  StrCmp $R2 "0" +4
    MessageBox MB_OK|MB_ICONEXCLAMATION `Setup could not set the rights of the station's records folder (icacls: $R2). Run as an administrator: icacls ${arguments}` /SD IDOK
    DetailPrint `The rights of the station's records folder are not set (icacls: $R2): icacls ${arguments}`
    SetErrorLevel 1
!macroend

Section "-Core installation"
]=])

file(WRITE ${nsisTemplateFile} "${nsisTemplate}")
