Attribute VB_Name = "Pelcor"
' Pelcor.bas - the fourteen functions of Pelcor.DLL for VBA (Office) and VB6.
'
' Import this file as a standard module (VBA editor: File > Import File;
' VB6: Project > Add Module > Existing). See README.md beside it for which
' DLL to use and where Windows looks for it.
'
' Every argument and result is a 32-bit integer passed by value: Long in VBA
' and VB6, in 32- and 64-bit Office alike (nothing here is a pointer, so no
' LongPtr). The first argument is the port number, 1 to 4 for COM1 to COM4.
' VBA and VB6 run a project's code on one thread, so its calls come one
' after the other; the library would serve calls from other threads one at
' a time too.
'
' Results: the sense differs from function to function.
'
'   function             done              failure           refused (*)
'   ReadPosition         the count         (none)            0
'   ResetCounter         0                 0                 1
'   Initialize           0                 0                 1
'   SetMultiplier        0                 0                 1, also for a
'                                                            multiplier other
'                                                            than 0, 1, 2, 4
'   SetPosition          0                 0                 1
'   Ping                 1                 0                 0
'   SetCompare           0                 0                 1
'   PassedCompare        1 changed,        the Windows       6 (invalid
'                        0 not             error code        handle)
'   EnableIndex          0                 1                 1
'   DisableIndex         0                 1                 1
'   InitComm             0                 1 would not open, 1, also for a
'                                          8 opened, but     port open
'                                          set-up failed     already
'   CloseComm            0                 0                 0
'   ChangeLocalBaudRate  0                 0                 1
'   ChangeBaud           0                 0                 1, also for a
'                                                            speed other than
'                                                            1200 to 115200
'
' (*) A call naming a port outside 1 to 4, or one that InitComm has not
' opened, is refused: it touches nothing. Where "failure" is 0 the function
' cannot tell (the device does not reply, or its reply is not checked):
' Ping first to know that the device is there. ReadPosition has no failure
' value: the bytes of a reply that did not come keep what an earlier reply
' left. SetPosition and SetCompare take the low 24 bits of the value,
' Initialize the low 8 bits of its set-up byte. PassedCompare gives 1 when the device's compare output
' (CTS) has changed, either way, since the PassedCompare call before.
' ChangeBaud tells the device the new speed (1200, 2400, 4800, 9600, 19200,
' 38400, 57600 or 115200) and then sets the PC side; ChangeLocalBaudRate
' sets the PC side alone. InitComm opens every port at 9600 bit/s.
'
' The declarations are Public so that every module, form and sheet of the
' project can call them; if another module declares the same names, write
' Pelcor.Ping(1). Each names its export again in Alias: the editor may change
' the case of a name across the project, and Windows looks exports up by
' exact name.
Option Explicit

' Office 2010 and later (VBA7), 32- and 64-bit: PtrSafe marks the
' declarations as checked for 64-bit Office; with Long throughout they are
' the same on both. VB6 and Office 2007 or older take the #Else branch (their
' editor shows the PtrSafe lines in red, but does not compile them).
#If VBA7 Then
Public Declare PtrSafe Function ReadPosition Lib "Pelcor.DLL" Alias "ReadPosition" (ByVal PortNumber As Long) As Long
Public Declare PtrSafe Function ResetCounter Lib "Pelcor.DLL" Alias "ResetCounter" (ByVal PortNumber As Long) As Long
Public Declare PtrSafe Function Initialize Lib "Pelcor.DLL" Alias "Initialize" (ByVal PortNumber As Long, ByVal SetupByte As Long, ByVal SetupValue As Long) As Long
Public Declare PtrSafe Function SetMultiplier Lib "Pelcor.DLL" Alias "SetMultiplier" (ByVal PortNumber As Long, ByVal Multiplier As Long) As Long
Public Declare PtrSafe Function SetPosition Lib "Pelcor.DLL" Alias "SetPosition" (ByVal PortNumber As Long, ByVal Value As Long) As Long
Public Declare PtrSafe Function Ping Lib "Pelcor.DLL" Alias "Ping" (ByVal PortNumber As Long) As Long
Public Declare PtrSafe Function SetCompare Lib "Pelcor.DLL" Alias "SetCompare" (ByVal PortNumber As Long, ByVal Value As Long) As Long
Public Declare PtrSafe Function PassedCompare Lib "Pelcor.DLL" Alias "PassedCompare" (ByVal PortNumber As Long) As Long
Public Declare PtrSafe Function EnableIndex Lib "Pelcor.DLL" Alias "EnableIndex" (ByVal PortNumber As Long) As Long
Public Declare PtrSafe Function DisableIndex Lib "Pelcor.DLL" Alias "DisableIndex" (ByVal PortNumber As Long) As Long
Public Declare PtrSafe Function InitComm Lib "Pelcor.DLL" Alias "InitComm" (ByVal PortNumber As Long) As Long
Public Declare PtrSafe Function CloseComm Lib "Pelcor.DLL" Alias "CloseComm" (ByVal PortNumber As Long) As Long
Public Declare PtrSafe Function ChangeLocalBaudRate Lib "Pelcor.DLL" Alias "ChangeLocalBaudRate" (ByVal PortNumber As Long, ByVal BaudRate As Long) As Long
Public Declare PtrSafe Function ChangeBaud Lib "Pelcor.DLL" Alias "ChangeBaud" (ByVal PortNumber As Long, ByVal BaudRate As Long) As Long
#Else
Public Declare Function ReadPosition Lib "Pelcor.DLL" Alias "ReadPosition" (ByVal PortNumber As Long) As Long
Public Declare Function ResetCounter Lib "Pelcor.DLL" Alias "ResetCounter" (ByVal PortNumber As Long) As Long
Public Declare Function Initialize Lib "Pelcor.DLL" Alias "Initialize" (ByVal PortNumber As Long, ByVal SetupByte As Long, ByVal SetupValue As Long) As Long
Public Declare Function SetMultiplier Lib "Pelcor.DLL" Alias "SetMultiplier" (ByVal PortNumber As Long, ByVal Multiplier As Long) As Long
Public Declare Function SetPosition Lib "Pelcor.DLL" Alias "SetPosition" (ByVal PortNumber As Long, ByVal Value As Long) As Long
Public Declare Function Ping Lib "Pelcor.DLL" Alias "Ping" (ByVal PortNumber As Long) As Long
Public Declare Function SetCompare Lib "Pelcor.DLL" Alias "SetCompare" (ByVal PortNumber As Long, ByVal Value As Long) As Long
Public Declare Function PassedCompare Lib "Pelcor.DLL" Alias "PassedCompare" (ByVal PortNumber As Long) As Long
Public Declare Function EnableIndex Lib "Pelcor.DLL" Alias "EnableIndex" (ByVal PortNumber As Long) As Long
Public Declare Function DisableIndex Lib "Pelcor.DLL" Alias "DisableIndex" (ByVal PortNumber As Long) As Long
Public Declare Function InitComm Lib "Pelcor.DLL" Alias "InitComm" (ByVal PortNumber As Long) As Long
Public Declare Function CloseComm Lib "Pelcor.DLL" Alias "CloseComm" (ByVal PortNumber As Long) As Long
Public Declare Function ChangeLocalBaudRate Lib "Pelcor.DLL" Alias "ChangeLocalBaudRate" (ByVal PortNumber As Long, ByVal BaudRate As Long) As Long
Public Declare Function ChangeBaud Lib "Pelcor.DLL" Alias "ChangeBaud" (ByVal PortNumber As Long, ByVal BaudRate As Long) As Long
#End If

' Opens COM1, checks that the device answers, reads the count, presets it,
' loads a compare value, asks whether the compare output changed, and
' closes the port, printing each result and what it means to the Immediate
' window (Ctrl+G).
Public Sub PelcorExample()
    Const Port As Long = 1
    Dim Result As Long

    Result = InitComm(Port)
    Select Case Result
    Case 0
        Debug.Print "InitComm = 0: COM1 is open, at 9600 bit/s"
    Case 8
        Debug.Print "InitComm = 8: COM1 opened, but its line settings could not be set"
        Result = CloseComm(Port)
        Exit Sub
    Case Else
        Debug.Print "InitComm = " & Result & ": COM1 would not open (no such port, in use, or open already)"
        Exit Sub
    End Select

    ' Several functions give 0 whether or not the device heard them, so
    ' make sure that it is there first.
    Result = Ping(Port)
    If Result = 1 Then
        Debug.Print "Ping = 1: the device answered"
    Else
        Debug.Print "Ping = " & Result & ": no answer; check power, cable and that the device runs at 9600 bit/s"
        Result = CloseComm(Port)
        Exit Sub
    End If

    Debug.Print "ReadPosition = " & ReadPosition(Port) & ": the count"

    ' The trailing & keeps a hexadecimal literal a Long: &H8000 alone is the
    ' Integer -32768, which would become &HFFFF8000.
    Result = SetPosition(Port, &H3E8&)
    Debug.Print "SetPosition(1000) = " & Result & IIf(Result = 0, ": preset sent (no reply is read)", ": refused")
    Debug.Print "ReadPosition = " & ReadPosition(Port) & ": the count after the preset"

    Result = SetCompare(Port, 1500)
    Debug.Print "SetCompare(1500) = " & Result & IIf(Result = 0, ": compare value sent (no reply is read)", ": refused")

    Result = PassedCompare(Port)
    Select Case Result
    Case 1
        Debug.Print "PassedCompare = 1: the compare output changed since the last look"
    Case 0
        Debug.Print "PassedCompare = 0: the compare output did not change"
    Case Else
        Debug.Print "PassedCompare = " & Result & ": Windows error " & Result & " reading the port's CTS"
    End Select

    Result = CloseComm(Port)
    Debug.Print "CloseComm = " & Result & ": COM1 is closed"
End Sub
