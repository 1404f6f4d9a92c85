object HelpForm: THelpForm
  Left = 333
  Top = 139
  BorderStyle = bsDialog
  Caption = 'ZORVEN Info'
  ClientHeight = 443
  ClientWidth = 459
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  PixelsPerInch = 96
  TextHeight = 13
  object HelpMemo: TMemo
    Left = 0
    Top = 0
    Width = 457
    Height = 441
    Lines.Strings = (
      '     '
      'ZORVEN'
      'Version 1.00'
      'Release date: 17 April 2002'
      ''
      'Made by the ZORVEN project team. ZORVEN is freeware.  '
      ''
      ''
      '                 '
      'DESCRIPTION:'
      '------------'
      'ZORVEN serves to diagnose MIDI devices.'
      'It shows on screen the BPM rate of the real-time MIDI clock.'
      'It detects Start and Stop events and calculates the BPM rate every 2.5 seconds.'
      ''
      'DISCLAIMER:'
      '-----------'
      'ZORVEN is freeware: you may use it in any way you like, and you owe'
      'nothing for it.'
      'If you find a fault, or would like it to do more, please say so by e-mail'
      'to zorven@zorven.example.org.'#9
      'You may pass ZORVEN on to others, as long as nobody is paid for it.'
      'If you link to ZORVEN from your own pages, please link to the main site'
      'and not to the archive itself: each update comes with a new file name.'
      'ZORVEN comes with no warranty of any kind, and no promise that it suits'
      'any purpose.'
      'You use ZORVEN at your own risk. Any damage that comes of using it is'
      'your own responsibility.'
      ''
      'DOWNLOAD:'
      '---------'
      '     zorven100.zip'
      ''
      'TO INSTALL:'
      '-----------'
      'Unzip the archive into any directory you like.'
      'Then start the program, zorven: that is all there is to it.  '
      'ZORVEN reads no settings and stores nothing, so there is nothing to set'
      'up, and nothing to remove but the directory.'
      ''
      'USAGE :'
      '-------'
      'ZORVEN can show the MIDI tempo of any sequencer, synthesiser or MIDI box'
      'that sends MIDI clock: connect its MIDI output to a MIDI input of this'
      'machine and choose that input in the list.'
      'The read-out shows the tempo in whole beats per minute; the status line'
      'below it tells whether clock, Start or Stop is arriving.'
      ''
      'Tip :'
      'Install a virtual MIDI cable driver, connect its first junction to the'
      'input of ZORVEN, and let several sequencers or synthesisers send to that'
      'junction: ZORVEN then shows the tempo of whichever of them is playing.'#9
      'ZORVEN offers such a junction of its own: choose "ZORVEN In" in the list'
      'and connect any program to it.'
      ''
      'CONTACT INFO:'
      '-------------'
      'The latest version and more about ZORVEN are at the web site'
      'http://www.zorven.example.org'
      'The makers can be reached by e-mail at'
      'zorven@zorven.example.org'
      'Please mention the version you use.'
      ''
      'HISTORY:'
      '--------'
      '      1.00     17 April 2002     First Release.'
      ''
      ''
      ''
      '')
    ReadOnly = True
    ScrollBars = ssVertical
    TabOrder = 0
  end
end
