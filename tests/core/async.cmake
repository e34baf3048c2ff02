# Tests of palv_core_async.
