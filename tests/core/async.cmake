# Tests of palv_core_async.
palv_add_test(core_async_tests unit
  SOURCES
    async_mutex_test.cpp
    bounded_queue_test.cpp
    clock_test.cpp
    deadline_wheel_test.cpp
    notify_test.cpp
    oneshot_test.cpp
    runtime_test.cpp
    watch_test.cpp
  LIBS palv_core_async)
