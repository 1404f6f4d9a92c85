object FuzzForm: TFuzzForm
  Left = 303
  Top = 139
  BorderStyle = bsSingle
  Caption = 'It''s '#9'tabbed'#32 +
    ' and joined'
  ClientHeight = 175
  ClientWidth = 217
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = [fsBold, fsItalic]
  OnCreate = Notify
  PixelsPerInch = 96
  TextHeight = 13
  object Label1: TLabel
    Left = 8
    Top = 40
    Caption = '<b>BPM</b> :'
    Alignment = taCenter
    Cursor = crHandPoint
    OnClick = Notify
  end
  object Combo1: TComboBox
    Left = 8
    Top = 16
    Width = 201
    Height = 21
    ItemHeight = 13
    Items.Strings = (
      'one'
      'two')
    ItemIndex = 1
    TabOrder = 0
    OnChange = Notify
  end
  object Button1: TButton
    Left = 168
    Top = 152
    Caption = '?'
    TabOrder = 1
    OnClick = Notify
  end
  object Memo1: TMemo
    Lines.Strings = (
      'first'
      'tab'#9)
    ReadOnly = True
    ScrollBars = ssVertical
  end
  object Timer1: TTempoTimer
    OnTimer = Tick
    Tempo = 1
    MaxPending = 3
  end
  object MidiIn1: TMidiIn
    OnShort = Short
    OnSysEx = SysEx
    UseSysEx = False
  end
  object MidiOut1: TMidiOut
    Port = -1
  end
end
