; The installer of Pixvane for Windows: for this user or for all users,
; a Start menu entry, "Open with" for pictures and icon files, pixvane on
; the PATH on request (/PATH when silent), an uninstaller that leaves
; nothing. Made by scripts/windows-package.sh, which defines DIST (the
; folder to install), FILES (the list of its files to remove), OUTPUT and
; VERSION.
;   Silent: pixvane-setup.exe /S [/CurrentUser | /AllUsers] [/PATH] [/D=FOLDER]
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!define APP "Pixvane"
!define PROGRAM "pixvane-window.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Pixvane"
!define PROGID "Pixvane.Picture"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_INSTDIR "Pixvane"
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_DEFAULT_CURRENTUSER
!include MultiUser.nsh
!include MUI2.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include LogicLib.nsh

Name "${APP}"
OutFile "${OUTPUT}"
BrandingText "${APP} ${VERSION}"
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "FileDescription" "${APP} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "The Pixvane developers"

!define MUI_ICON "${DIST}\pixvane.ico"
!define MUI_UNICON "${DIST}\pixvane.ico"
!insertmacro MUI_PAGE_LICENSE "${DIST}\licences\LICENSE"
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The environment's Path of this install's kind (the user's or the machine's).
!macro PathKey ROOT_VAR
  ${If} $MultiUser.InstallMode == "AllUsers"
    StrCpy ${ROOT_VAR} "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
  ${Else}
    StrCpy ${ROOT_VAR} "Environment"
  ${EndIf}
!macroend

!macro OpenWith EXT
  WriteRegStr SHCTX "Software\Classes\${EXT}\OpenWithProgids" "${PROGID}" ""
  WriteRegStr SHCTX "Software\Classes\Applications\${PROGRAM}\SupportedTypes" "${EXT}" ""
!macroend

!macro NoLongerOpenWith EXT
  DeleteRegValue SHCTX "Software\Classes\${EXT}\OpenWithProgids" "${PROGID}"
  DeleteRegKey /ifempty SHCTX "Software\Classes\${EXT}\OpenWithProgids"
  DeleteRegKey /ifempty SHCTX "Software\Classes\${EXT}"
!macroend

Section "Pixvane" SectionMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File /r "${DIST}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${PROGRAM}"
  ; Open with Pixvane: pictures and icon files.
  WriteRegStr SHCTX "Software\Classes\Applications\${PROGRAM}\shell\open\command" "" '"$INSTDIR\${PROGRAM}" "%1"'
  WriteRegStr SHCTX "Software\Classes\Applications\${PROGRAM}" "FriendlyAppName" "${APP}"
  WriteRegStr SHCTX "Software\Classes\${PROGID}\shell\open\command" "" '"$INSTDIR\${PROGRAM}" "%1"'
  WriteRegStr SHCTX "Software\Classes\${PROGID}" "" "Picture for Pixvane"
  WriteRegStr SHCTX "Software\Classes\${PROGID}\DefaultIcon" "" "$INSTDIR\${PROGRAM},0"
  !insertmacro OpenWith .png
  !insertmacro OpenWith .jpg
  !insertmacro OpenWith .jpeg
  !insertmacro OpenWith .bmp
  !insertmacro OpenWith .gif
  !insertmacro OpenWith .tif
  !insertmacro OpenWith .tiff
  !insertmacro OpenWith .ico
  !insertmacro OpenWith .icns
  ; Programs and Features.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "The Pixvane developers"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section /o "pixvane on the PATH (for the command line)" SectionPath
  Var /GLOBAL pathKey
  !insertmacro PathKey $pathKey
  ReadRegStr $0 SHCTX "$pathKey" "Path"
  ${WordFind} "$0" "$INSTDIR" "E+1{" $1
  ${If} ${Errors}
    ${If} $0 == ""
      WriteRegExpandStr SHCTX "$pathKey" "Path" "$INSTDIR"
    ${Else}
      WriteRegExpandStr SHCTX "$pathKey" "Path" "$0;$INSTDIR"
    ${EndIf}
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "OnPath" 1
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=500
  ${EndIf}
SectionEnd

Function .onInit
  ; A folder given with /D stands: the per-user or all-users default
  ; is only the default.
  StrCpy $R9 $INSTDIR
  !insertmacro MULTIUSER_INIT
  ${If} $R9 != ""
    StrCpy $INSTDIR $R9
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PATH" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SectionPath} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

Section "Uninstall"
  ; The PATH entry, where this install made one.
  ReadRegDWORD $0 SHCTX "${UNINSTALL_KEY}" "OnPath"
  ${If} $0 == 1
    !insertmacro PathKey $1
    ReadRegStr $2 SHCTX "$1" "Path"
    ${WordReplace} "$2" ";$INSTDIR" "" "+" $2
    ${WordReplace} "$2" "$INSTDIR;" "" "+" $2
    ${WordReplace} "$2" "$INSTDIR" "" "+" $2
    WriteRegExpandStr SHCTX "$1" "Path" "$2"
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=500
  ${EndIf}
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegKey SHCTX "Software\Classes\Applications\${PROGRAM}"
  DeleteRegKey SHCTX "Software\Classes\${PROGID}"
  !insertmacro NoLongerOpenWith .png
  !insertmacro NoLongerOpenWith .jpg
  !insertmacro NoLongerOpenWith .jpeg
  !insertmacro NoLongerOpenWith .bmp
  !insertmacro NoLongerOpenWith .gif
  !insertmacro NoLongerOpenWith .tif
  !insertmacro NoLongerOpenWith .tiff
  !insertmacro NoLongerOpenWith .ico
  !insertmacro NoLongerOpenWith .icns
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  ; What Pixvane kept for this user (work files, the record of exports).
  RMDir /r "$LOCALAPPDATA\Pixvane"
  ; Only what this installer put there (the folder may hold more).
  Delete "$INSTDIR\tmp_image\*.*"
  !include "${FILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd

