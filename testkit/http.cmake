# palv_testkit_http: scripted loopback HTTP and HTTPS stand-in servers.
