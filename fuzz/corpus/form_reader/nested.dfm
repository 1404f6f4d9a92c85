object F: TFuzzForm
  object A: TLabel
    object B: TLabel
      object C: TLabel
      end
    end
  end
end
