# Tests of palv_core_text.
