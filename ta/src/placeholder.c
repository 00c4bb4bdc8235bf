/* replaced by the indicator sources */ int velora_ta_placeholder_symbol; 
