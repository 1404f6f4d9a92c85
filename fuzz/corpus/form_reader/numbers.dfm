object F: TFuzzForm
  Caption = #1114112
  Tag = 99999999999999999999
end
