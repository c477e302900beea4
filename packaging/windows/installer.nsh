; Read into the installer script that CPack writes, after its general settings.

; A 64-bit installer (the programs are 64-bit; $PROGRAMFILES64 is where they go).
Target amd64-unicode

; The uninstaller removes the product's key Software\Kestrova\Kestrova but would leave the
; vendor's key above it, empty.
Function un.onUninstSuccess
  DeleteRegKey /ifempty SHCTX "Software\Kestrova"
FunctionEnd
