object DaxMIDIMain: TDaxMIDIMain
  Left = 303
  Top = 139
  BorderStyle = bsSingle
  Caption = 'ZORVEN v 1.00b'
  ClientHeight = 175
  ClientWidth = 217
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  OnCreate = FormCreate
  PixelsPerInch = 96
  TextHeight = 13
  object Label1: TLabel
    Left = 8
    Top = 40
    Width = 37
    Height = 16
    Caption = 'BPM :'
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clBlue
    Font.Height = -13
    Font.Name = 'Arial'
    Font.Style = [fsBold]
    ParentFont = False
  end
  object BPMLabel: TLabel
    Left = 8
    Top = 56
    Width = 94
    Height = 45
    Alignment = taCenter
    Caption = 'None'
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clBlue
    Font.Height = -40
    Font.Name = 'Arial'
    Font.Style = []
    ParentFont = False
  end
  object Label6: TLabel
    Left = 8
    Top = 0
    Width = 76
    Height = 13
    Caption = 'MIDI IN PORT :'
  end
  object StatusLabel: TLabel
    Left = 8
    Top = 104
    Width = 191
    Height = 22
    Caption = 'No MIDI Port Selected'
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clRed
    Font.Height = -19
    Font.Name = 'Arial'
    Font.Style = []
    ParentFont = False
  end
  object URLLabel: TLabel
    Left = 8
    Top = 152
    Width = 147
    Height = 13
    Cursor = crHandPoint
    Caption = 'http://www.zorven.example.org'
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clBlue
    Font.Height = -11
    Font.Name = 'MS Sans Serif'
    Font.Style = [fsUnderline]
    ParentFont = False
    OnClick = URLLabelClick
  end
  object Label3: TLabel
    Left = 8
    Top = 136
    Width = 146
    Height = 13
    Caption = '(c) ZORVEN team - Freeware'
    ParentShowHint = False
    ShowHint = False
  end
  object MIDIInComboBox: TComboBox
    Left = 8
    Top = 16
    Width = 201
    Height = 21
    Cursor = crHandPoint
    ItemHeight = 13
    TabOrder = 0
    OnChange = MIDIInComboBoxChange
  end
  object HelpButton: TButton
    Left = 168
    Top = 152
    Width = 17
    Height = 17
    Caption = '?'
    TabOrder = 1
    OnClick = HelpButtonClick
  end
  object TempoTimer1: TTempoTimer
    OnTimer = TempoTimer1Timer
    Tempo = 1
  end
  object MidiIn1: TMidiIn
    OnShort = MidiIn1Short
  end
end
