object F: TFuzzForm
  object Label1: TButton
  end
end
