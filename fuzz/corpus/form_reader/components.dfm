object F: TFuzzForm
  object Timer1: TTempoTimer
    Enabled = True
    Resolution = 0
    Tempo = 0
  end
  object MidiIn1: TMidiIn
    Using = True
    Port = 5
  end
  object MidiOut1: TMidiOut
    Using = True
  end
end
