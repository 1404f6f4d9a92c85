inherited F: TFuzzForm
  Caption = {00FF}
end