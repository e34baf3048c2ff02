#!/usr/bin/env node
// Speed where a person feels it, in the real window (WebKitGTK), against baselines measured in
// the same run:
//  - a no-op command from the page (`host_list`), one after another, against WebKit's own round
//    trip: a bare script message answered at once with its value (the driven start's
//    "palvenor_echo" handler; null for a build without it);
//  - `gw_request` `system.status` from the page, one after another, against the same request
//    written straight to a `gw pipe` of this machine's gw and its reply read back;
//  - start-up, the client spawned as a person starts it (no WebDriver: bench/user_start.mjs,
//    its page's timing from the framework's log): process start → window drawn → the page's
//    load event → its first contentful paint (the first screen: the set-up wizard of a first
//    run), over fresh starts, each after the same start of a bare WebKitGTK window
//    (bench/bare_window.c: linked against webkit2gtk and gtk only, the framework's WebKit
//    settings, a tiny page from a custom scheme): WebKit's floor on this machine; then a
//    returning user's starts (onboarded, RETURNING_CHATS chats, 50) until the sidebar's chats
//    and the composer are in, against the same page in headless Chromium (npm run bench:start
//    with as many chats), from navigation start. Process start times come from the boot's time
//    by /proc/uptime (bench/process_clock.mjs). The figures below from before these starts were
//    taken from driven starts with a whole-second boot time, which put them late by up to 1 s;
//  - chats of 200 messages opened from the sidebar, from the click until the last message is
//    shown, and the last one scrolled back to its start (the frame times' 95th percentile),
//    against the same chats in headless Chromium (frontend: npm run bench:chat-open);
//  - 100,000 streamed events into an open chat until its last message is shown, against the
//    same flood in headless Chromium (frontend: npm run bench:flood) on the same build, and the
//    web process's resident memory idle in the chat and once the chat is closed;
//  - switching chats: a click on a chat's row in the sidebar until its transcript is drawn (its
//    last message laid out in the transcript's area), against the click until its composer is
//    drawn, in the same switches: the first open of a chat, then SWITCHES switches between two
//    chats seen before (40 messages each). A row counts as drawn once it is shown: the list's
//    own hiding of its rows before its first position counts as not drawn. Before the rows were
//    drawn ahead of the list (the list placed at its end by the list component's initial item,
//    which hides its rows for some frames), a chat seen before drew its composer in 200 ms and
//    its transcript in 795 ms (medians of 10, load 14 to 23); now both in the same frame (135
//    to 208 ms, load 12 to 22).
// Prints figures as it goes and ends with one JSON line of medians (of START_RUNS starts; of
// CALL_ROUNDS rounds of CALLS calls for gw_request, and of the blocks of CALL_ROUNDS × CALLS calls
// for the no-op and bare calls; the flood runs once). Runs the built client under Xvfb
// through WebKitWebDriver, as the window tests do:
//   xvfb-run -a -s "-screen 0 1280x900x24" node bench/window_perf.mjs [build-dir]
// (needs the client, the shipped gw and the stand-ins built, and frontend/node_modules).
// FLOOD_EVENTS=0 leaves the flood out; CHROMIUM=0 leaves Chromium's figures out; RETURNING_CHATS
// sets the returning start's chats (50); CHAT_OPENS (3, 0 leaves them out), CHAT_ITEMS (200) and
// SCROLL_STEP (40 px a frame) the chats opened and scrolled back; SWITCHES=0 leaves the chat
// switches out (SWITCH_PROBE=1 prints what each frame of a switch showed); START_RUNS,
// CALL_ROUNDS and CALLS set the repetitions (CALL_BLOCK the no-op and bare calls of a block, 50) (CALL_ROUNDS=0 with FLOOD_EVENTS=0, CHAT_OPENS=0 and SWITCHES=0: the starts only); START_LOG=1 prints each start's log lines and the
// document's navigation timing; FLOOD_PROBE=1 the page's own timing through the flood (its
// frames, native batches, pulls and live-event timer); FLOOD_PERF=file a perf profile of the web
// process through it; FLOOD_SMAPS=1 the web process's resident memory by mapping, idle, after
// the chat is closed and after its heap was made to collect.
//
// Where the time goes (the framework's log with its timestamps, the page's navigation timing;
// this machine is a VM shared with other developers' builds, load 30 to 65 on 8 cores, where a
// thread's wake-up costs far more than on an idle one: WebKit's bare round trip alone measured
// 0.27 to 0.89 ms here; every figure is a median):
//  - a command from the page: the page keeps one script message with a reply (WebKitGTK 2.40's
//    `register_script_message_handler_with_reply`) waiting on the native side, a "pull";
//    whatever was queued in one turn of the main loop answers it as one batch (a flat JSON
//    array, parsed once), and the page pulls again once it has run the batch and the
//    microtasks it started, which is when the batch counts as taken (the gateway events pace
//    themselves on that). The first command those microtasks send carries that pull: the
//    native side runs it first, and a reply given at once is queued while the page still holds
//    its batch (so it schedules no main-loop turn of its own) and goes in the pull's answer. A
//    caller in a row thus costs one script message with a reply, as WebKit's own round trip.
//    With no command, the pull goes in the task of a message posted to the window (a hidden
//    window throttles timers, not those), posted only when the callers' first reactions to
//    the batch sent none. Before, a call was a command message and a pull message (each
//    answered by WebKit) and a message port's task, which WebKit routes through its network
//    process: per call the web process sent 6 IPC messages and the native side 2, against 1
//    and 1 for the bare round trip (strace -c over 1,000 calls); now 1 and 1, and the main
//    loops' polls per call are the bare round trip's (4.6 and 6.3 against 5.2 and 5.8).
//    Where a no-op call goes now (monotonic timestamps at each hop on the native side, 3 × 200
//    calls at load 27, medians, the wake-up message still posted after every batch): the
//    pull's message in → the command dispatched and its reply queued 10 µs (its text out of
//    WebKit, JSON parse, allow-list, the body and its JSON) → the batch rendered 4 µs →
//    `webkit_script_message_reply_return_value` 30 µs (WebKit's serialization and IPC send,
//    which the bare echo pays too); from that reply to the next pull's message 590 µs, against
//    525 µs between two bare echoes: WebKit's two IPC hops and the web process (the page's
//    promise, JSON.stringify, the batch's JSON.parse).
//  - `gw_request`, the same log: the hand-off to the gateway thread 30 to 40 µs, the request
//    written 12 µs later, the gw's reply read 250 to 310 µs after that (its pipe and daemon), the
//    reply parsed, routed and rendered 17 µs, the hop back to the main loop 55 to 80 µs (the
//    gateway thread waking the sleeping main thread: GLib's idle source and its eventfd), the
//    answer 37 µs; the web process, asleep by then, takes 770 µs from that answer to the next
//    pull (590 µs after a no-op's answer, which comes while it is still awake). The two thread
//    hops are the native side's share over the gw's own round trip.
//  - the calls again, on an idle machine (load 0 to 3): a probe in the page timing the pull's
//    script message, and timestamps around the native side's callback. Per no-op call the page
//    spends 20 to 30 µs from a batch's answer to its next pull (the promises, the command's JSON
//    and the batch's parse); the pull's round trip takes 320 to 520 µs against the bare echo's
//    225 to 400; the native side's callback 60 µs against the echo's 19 (perf of the client
//    over 4,000 calls: the reply through WebKit 26 µs, the batch's JavaScript string 7, reading
//    the command 10, running it and queueing its reply 12). What is left over WebKit's own round
//    trip is spread over the page, the native side and WebKit's handling of the longer texts,
//    none of it over 30 µs. Three runs of the bench on an idle machine: no-op 320, 360 and
//    340 µs against the bare 220, 220 and 215 (1.45×, 1.64×, 1.58×); gw_request 635, 685 and
//    740 µs against the gw's own 184, 197 and 202 µs.
//  - start-up. Earlier: the view loads its page and the window is shown as soon as they exist,
//    before the setup hook (the page's first requests are answered once the main loop runs, so
//    it meets no command before the hook is done); the window and the view are painted in the
//    page's canvas colour (light or dark as the system asks), so the first frame is not white;
//    the window's first draw is logged; the embedded assets are looked up and decompressed on
//    the blocking pool. Where the time goes now, from the framework's log with a timestamp at
//    each step of the runner, strace, perf and the page's own marks (load 20 to 40):
//    · before main(), 0.3 to 0.6 s: the loader maps 185 libraries (the program names 22;
//      WebKit's own closure is 168 of them) and relocates 81,000 symbols, 60 ms of its own CPU
//      (LD_DEBUG=statistics); the rest is the kernel's page faults (4,300), slow on this VM;
//      the program's own start (logging, telemetry, the plug-ins, the context) is 25 to 40 ms;
//    · gtk_init, 0.7 to 0.8 s: GDK picks GL-capable X visuals, which loads Mesa's GLX and its
//      software renderer (swrast and LLVM: this machine has no GPU, no /dev/dri), then the
//      accessibility bridge asks for the session bus, which xvfb-run does not provide, so
//      libdbus autolaunches dbus-launch;
//    · the web context, 0.8 s: WebKit's UI side sets up EGL (llvmpipe again) and starts the
//      network process; GIO's proxy resolver reads GSettings through dconf, autolaunching the
//      bus again; the view and the window 0.2 to 0.4 s more, then the first draw;
//    · the web process starts on the page's load, 1.2 to 2.8 s to its navigation start: its
//      own GL (llvmpipe), fonts, a third dbus-launch. No bubblewrap nor D-Bus proxy here:
//      WebKitGTK 4.1 sandboxes its processes only when the application turns it on, which
//      this one does not;
//    · in the page: the document at +25 ms, but the entry's request only at +0.5 to 0.6 s (the
//      web process busy with its own start), the entry (430 KB) run by +1.0 to 1.6 s. On a
//      first run the set-up wizard's chunk was asked for by the first render only, 0.3 to
//      0.4 s later, and its 37 imports then came a level at a time (three to four round trips
//      to the native side, 0.8 to 1.1 s) before the first screen could draw; then 0.2 to
//      1 s to the first frame with content, painted by Skia on the GPU thread, which here is
//      llvmpipe (in one start's profile SkiaGPUWorker and the compositor took 1.6 s of CPU).
//    Now the entry starts the wizard's chunk before the first render on a first run, and the
//    build announces its imports with it (module preloads, fetched side by side); a later
//    start loads none of it.
//    Against the bare window (bare_window_ms, bare_load_ms, bare_screen_ms; starts in turn,
//    each line giving the navigation start too): up to the window and on to the page's
//    navigation start the two are alike within this machine's noise, so the loader, GTK's GL
//    visuals, WebKit's EGL, its network and web processes' start and the dbus autolaunches are
//    WebKit's floor here, not ours; the program's own work before the window (logging,
//    telemetry, the plug-ins, the context, the gw probe on the blocking pool) is tens of ms of
//    it. What is ours is the page: navigation start → first screen 2.9 to 5.9 s against 0.15 to
//    0.35 s for the bare window's tiny page. Its path, from the scheme handler's requests
//    (load 20): the document answered at +25 ms, the entry asked for at +0.3 s (the web process
//    busy with its own start) and answered at +0.6 s, the entry run by +0.9 s, when the
//    wizard's chunk and its 25 modules are asked for (answered by +1.25 s), the load event at
//    +1.6 s, the first screen at +2.0 s; the first commands (telemetry_status the longest on the
//    main thread, 80 ms there) come after it. React reveals a Suspense boundary's content no
//    sooner than 300 ms after its fallback was committed (its retry lanes are throttled), and
//    the wizard was such a boundary: where its code comes in quickly (an idle machine) the first
//    screen waited for that floor. Now the wizard comes in as a state update of the root, and is
//    drawn in the first render when its code was in before it. Holding the first render until
//    the wizard's code was in (tried first) serializes the root's own first render (the engines'
//    chunks, the first commands) behind that load instead of overlapping it.
//    Tried and left out: a session bus for the window (a dbus-daemon started before the program,
//    with and without NO_AT_BRIDGE; GSETTINGS_BACKEND=memory) in place of the autolaunches,
//    bare window, 8 starts of each in turn at load 22 to 24: window 4.5 to 4.9 s, first screen
//    8.6 to 8.8 s (medians) either way, within the noise, so the tests keep their environment. Tried and left out: the views without GL compositing (hardware
//    acceleration policy never) where there is no DRM device cut window → first screen by
//    about 1.3 s at load 35, the window itself not at all (WebKit's UI side sets up EGL all the
//    same), but the window's setup scenario then hung in three starts of four. (That hang was
//    the driver's screenshot: without GL compositing WebKit takes it at the page's next paint,
//    which a still page never makes. The harness now makes the page paint until it is taken,
//    and the views composite without GL where the only GL is a software renderer.)
//    Then, on an idle machine (load 0 to 3; the page's own marks at the entry's start, at the
//    root's and the wizard's renders and commits, and a 4 ms timer noting where the main thread
//    was held): navigation start → first screen 250 to 715 ms (median 340), the wizard's code
//    in by +200 to +310 ms, and in about a third of the starts the main thread held 270 to
//    440 ms once the wizard was committed. That was its first layout of text before the Inter
//    font had come (asked for by that layout only): the text was laid out in the fallback
//    families first, each looked up in the system's fonts (with no web font at all, every start
//    held 220 to 240 ms there). Now the document asks for both fonts with it (a preload link
//    each; the bundle check fails without them), and no start is held there. The wizard's code
//    also brought the whole Agents tab and, through it, the chats' engines (for the sign-in
//    views): those views have a module of their own now, and the wizard's chunks besides the
//    entry are 151 KB instead of 308 (the new chat screen's lose the tab too). Ten starts:
//    navigation start → first screen 208 to 317 ms (median 272); the bench, two runs of five
//    starts: first screen 1,168 and 1,201 ms (bare window 941 and 942) against 1,333 ms before
//    (bare 863); three more runs later, the machine quieter: 995, 1,020 and 1,029 ms (bare 768, 813
//    and 818), navigation start → first screen 179 to 290 ms (median 210). Tried and left out: a script that the document runs before the entry, asking
//    for the wizard's modules on a first run (module preloads): its code came in no sooner (the
//    entry's evaluation and the root's first render hold the main thread first) and the entry
//    ran 10 ms later. Also left out: on a first run, the chats' engines started only once the wizard
//    had drawn. The page's own marks put its first paint 30 ms sooner, but the bench, 15 starts of
//    each build in turn, gave navigation start → first screen 254 ms against 229 (medians). What is left from navigation start (medians): the entry fetched by +58 ms
//    and run by +125 (430 KB), the wizard's code in by +215, its render committed by +250, its
//    first paint at +272; the bare page paints by +10.
//    On a later machine (an EPYC VM, idle) WebKit's floor is higher: the bare window's first
//    screen at 1,065 to 1,205 ms. The page's marks there (five starts, from navigation start):
//    the document parsed by +23 to +36 ms; the entry (430 KB) fetched and parsed by +63 to +90
//    (a mark in a module imported first; timestamps in the scheme handler put its request at
//    +33 ms and its answer 3.5 ms later, and the wizard's 25 modules all answered within 7 ms of
//    their requests, so this is WebKit parsing it); its modules run by +88 to +128; the root rendered
//    from +99 to +144 (the stores, the stored queries), its first render starting 10 to 30 ms
//    after that (React's scheduler task, behind the wizard's chunks as they come in) and
//    committed 10 to 15 ms later; the wizard's code in by +152 to +220, its render committed
//    by +181 to +258, its first frame by +200 to +284. So the page's share is its code: the
//    entry's fetch, parse and run and the wizard's, about two thirds of it; no step waits on
//    the native side. Of the entry (before minifying) React DOM is 57 %, zod 11 %, the toasts'
//    library 6 %, TanStack Query 5 % and the page's own modules 15 %; in headless Chromium's
//    profile of the same start (npm run bench:start:profile) zod's schemas, built as their
//    modules run, are its largest function of its own, 4 of the page's 70 ms of script. Two full runs of the bench there: first screen 1,468 and 1,438 ms (bare
//    window 1,157 and 1,152); no-op 410 and 485 µs against the bare round trip's 295 and 325
//    (1.39×, 1.49×); gw_request 850 and 780 µs against 750 and 810 (the no-op and 1.3× the gw's
//    own 262 and 250 µs); the flood 2.22 and 2.19 s against Chromium's 1.49 and 1.25 (1.49×,
//    1.75×); the web process 389 → 551 and 399 → 565 MiB (+42 % both).
//    Back on an idle machine (load 1 to 5), the page's own marks (a start's timing line carries
//    the page's performance marks, printed with each first-run start; the page makes none of its
//    own, they are added while looking): from navigation start the entry parsed and running by
//    +40 to +60 ms, its modules run in 18 to 28 ms (7 to 13 ms of it the gateway readers' zod
//    schemas built as their modules load), the root's first render committed by +90 to +120, the
//    wizard's code in by +100 to +135; then the machine side's engines came in and rendered (4 to
//    17 ms) before the wizard's own render (12 to 15 ms), its commit and its first frame (13 to
//    18 ms more: the heading's focus lays the page out), the first screen at +135 to +190. A 4 ms
//    timer found the main thread busy from the entry to the first frame: the page's code and its
//    renders, nothing waiting on the native side. Now, on a first run, the engines load once the
//    wizard has drawn, and the entry's largest readers build their schemas on first use. Marks,
//    ten starts of each build in turn (medians): the wizard's code → its render 12.5 → 5.5 ms
//    and the first frame at +162 → +151 ms (the engines); the zod readers' run 11 → 5 ms and the
//    entry's modules 23.5 → 17 ms (the schemas). The bench's own figures, runs of five starts of
//    each build in turn, navigation start → first screen (medians of each run): before 156 and
//    138 ms, after 154 and 131 (the engines alone, three pairs: 149 / 142, 151 / 161, 162 /
//    153 ms); first screen over the bare window's: before 1.39× and 1.50×, after 1.51× and 1.50×.
//    The page's share moves by less than one run's spread, and the ratio follows each start's
//    process start → navigation start, which moves by ±50 ms from start to start, bare and ours
//    alike. Full runs as it stands: first screen 474 ms against the bare window's 354 (1.34×),
//    505 against 358 (1.41×) and 438 against 302 (1.45×): the goal of 1.3× is missed; its floor,
//    the bare window in the same run, is 354, 358 and 302 ms.
//    Tried and left out: the root's first render held until the wizard's code is in, now that
//    the engines are out of it (one render of root and wizard, 26 ms, against two): the first
//    frame at the same time (8 starts each, navigation start → first screen 160 against 161 ms).
//    Also left out: the toasts' library out of the entry (their stack loaded on demand, on a first
//    run once the wizard has drawn: the entry 445 → 407 KB; marks, five starts each, the entry
//    running at +56 → +44 ms, the first frame at +173 → +140): three pairs of runs, navigation
//    start → first screen 153 / 156, 137 / 129 and 132 / 124 ms (before / after, medians of five;
//    ratio 1.33 / 1.40, 1.47 / 1.51, 1.47 / 1.31×). With it a flood of 100,000 events in headless
//    Chromium (bench:flood) was not shown within its 300 s twice in two runs; without it, once in
//    six (this bench's last step): that flood's watch never asks for "Jump to latest", so a
//    transcript that stopped following the end never shows its last message there.
//    What is left over the bare window is the page's code on the main thread: the entry's parse
//    (444 KB) and run, the root's first render, the wizard's chunks (151 KB) and their run, its
//    render and first frame; the bare page paints by +10 to +20 ms.
//  - the flood: the gw writes it within seconds. "Taken" is when a command sent behind it is
//    answered, but a reply does not wait behind the events still in the native side's outbox
//    (it hands the page its next 256 KiB batch, about 1,100 events, only once the page has run
//    the last one), so the page works through the flood batch by batch until it is shown.
//    FLOOD_PROBE at load 20 to 30 (73 s in all): 544 frames, 63.6 s of it in gaps over 100 ms
//    between frames (the page's main thread busy), JSON.parse 5.2 s for 51 MiB (each batch
//    parsed, then each channel message's body parsed again from the string it came in), timer
//    callbacks 2.3 s (the live batches applied to the timeline), the rest React's renders and
//    WebKit's layout. Each native batch drew the whole chat screen twice: once as its events
//    were buffered (every event moved the view's time of the last live event) and once when the
//    buffer was applied 33 ms later; and every render of the composer measured the message box
//    again (react-textarea-autosize's hidden copy of the box, a layout of the whole page at
//    each measure: in headless Chromium's profile of the same flood the page's largest own
//    cost, 0.77 of 9 s, ahead of the timeline's reducer at 0.35 s). Now the view changes once
//    per applied batch, the box measures itself only when its text, rows or width change, and
//    a JSON body goes in the native batch as it is, parsed once with it (51 → 24 MiB parsed).
//    What is left in WebKit on an idle machine is frame-bound: about 180 frames 35 ms apart,
//    two a batch, with no long gaps, where Chromium takes a batch every 16 ms.
//    After the chat is closed the web process stays near its peak (it had 980 messages of 100
//    words), before and after alike: 365 → 656 → 622 MiB before, 364 → 628 → 607 after, idle.
//  - the flood, again (FLOOD_PROBE, load 20 to 40): each native batch cost the page one pull's
//    round trip, and the round trip, not the page's work, set the pace: the batch run (its
//    parse and its events handed to the chat) 13 to 50 ms, then the pull to the next batch's
//    arrival 100 to 320 ms, a batch every 120 to 370 ms, one or two frames and one timer-applied
//    update of the chat per batch (the 33 ms timer fires 55 to 110 ms late, the page's main
//    thread being busy drawing). The pull went only once the page had run its batch, and only
//    then were the batch's taken signals released, so the gateway events' sender put its next
//    batch on the strand, which handed it to the main loop, which answered the pull: two thread
//    hops after the page asked, and then the reply waited for the page's next rendering update.
//    The batches were smaller than 256 KiB too (130 of them for 22 MiB), made by the 16 ms
//    timer while the gw was still writing. Now, while the page runs a batch, a paced sender's
//    messages count as taken at once until 768 KiB wait for its next batch (PendingBatch):
//    the next pull is answered at once with up to about 1 MiB, in the same order, and the page
//    takes the flood in about half as many steps (73 to 87 batches and updates instead of 106 to
//    148), each a parse of about 300 KiB (2 to 10 ms idle) and one update of the chat. The 33 ms
//    live-event timer stays (the chat's pacing rule); with batches this far apart it applies
//    each batch once either way.
//    Later the budget left the window: the gateway events are batched once, in GwEvents, which
//    keeps up to 1 MiB out that the page has not been handed yet (the window releases a
//    batch's signals as it hands it over), so the next pull is answered with about as much as
//    before. Pairs in turn against the build before (START_RUNS=0 CHROMIUM=0, load 24 to 34,
//    5 flood pairs, 7 call pairs): flood shown 3096/3069, 2495/2436, 2273/2765, 3255/2762,
//    3564/3693 ms (after/before median 0.99); no-op call over the bare round trip, medians
//    1.36× before, 1.42× after; gw_request after/before per pair median 1.03, all within this
//    machine's noise (a pair's two runs differ by up to 2×).
//    perf of the web process through a flood (load 23): its main thread runs about a third of
//    the time (CPU-starved by the load); of its samples 30 % in the kernel, half of that
//    madvise's TLB shoot-downs (the allocators returning pages, each an IPI to every CPU of this
//    VM), 13 % sched_yield (lock spinning), the rest JavaScriptCore (JIT'd code 22 %, the
//    library 16 %) and WebCore 5 %; llvmpipe's six threads draw another fifth of the process.
//  - the flood, on an idle machine (load 0 to 3), timed as the Chromium flood is. Its clock
//    started as the bench sent the flood to the gw in one 22 MiB control line, which the
//    stand-in took 0.7 s to parse before it wrote a byte (timestamps at the client's line
//    reader and at the events' sender: the first batch left for the page 0.73 s after the
//    clock's start, the last 1.0 s after that, 256 KiB every 5 ms), and it looked for the last
//    message every 100 ms over WebDriver; Chromium's clock starts with its first batch, and its
//    page looks every 20 ms. Now the gw reads the flood from a file and the page looks itself,
//    every 20 ms: two runs before 2.80 and 3.10 s (1.97× Chromium's 1.42 s), after 2.20 and
//    2.01 s (1.51× and 1.49× of 1.46 and 1.35 s). FLOOD_PROBE then: the page takes its batches
//    about 70 ms apart (each parsed in about 8 ms, applied in 6 ms, the rest its renders), one
//    frame each, frames 16 ms apart. Three full runs later: 1.70, 1.73 and 1.77 s against
//    Chromium's 1.41, 1.26 and 1.19 s (1.21×, 1.37×, 1.49×).
//  - the memory after the chat is closed (FLOOD_SMAPS): of the ~170 MiB over idle, about 130
//    are anonymous mappings (the allocators' and the JavaScript heap's regions) and about 30 the
//    C heap ([heap], 6 → 38 MiB); the libraries and WebKit's shared memory do not change. The
//    page's own live objects grow by about 4 MiB: with JSC_useGenerationalGC=0 JSC_logGC=1 the
//    heap after each full collection is 12 to 14 MiB idle, 17 to 21 MiB through the flood and
//    17 MiB after the chat is closed (the closed chat's timeline in the in-memory record of
//    recent chats, kept to show it at once when it opens again). Collecting does not lower the
//    RSS (548 → 512 MiB after the page was made to collect, idle 377), nor does WebKit's own
//    memory-pressure release (a test build with a 600 MB limit, critical from 480 MB: garbage
//    collection, caches dropped, malloc_trim; 391 → 529 MiB after closing), nor collecting
//    with no generations (385 → 533). What is left is WebKit's: its allocator (libpas/bmalloc)
//    and the C heap keep the pages the flood's parses, IPC buffers and renders touched; the
//    JavaScript heap had grown to 80 to 130 MiB of capacity between collections.
//    Again on an idle machine (FLOOD_SMAPS, the bench's chat closed for 30 s): anonymous 183 →
//    317 MiB, the C heap 8 → 44, the same after a collection. The C heap's allocator trimmed
//    in the web process (malloc_trim through gdb) gives back 22 MiB (548 → 526). WebKit on the
//    system's allocator (Malloc=1) keeps more (397 → 846 MiB, 555 once trimmed). Painting on
//    the CPU (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1, Skia without the software GL) lowers the
//    process by about 80 MiB idle and 120 after, but not the share: 298 → 433 MiB (+45 %).
//    A smaller JavaScript heap lowers the peak but not what is kept: with JSC_gcMaxHeapSize=32 MiB
//    idle/peak/after 384/558/547 MiB (with no generations too, 382/513/523) against 392/675/563;
//    libpas scavenging continuously (JSC_libpasScavengeContinuously=1) 386/655/557.
//  - the JavaScript heap after the flood, again (JSC_logGC=1, load 20 to 30). With generations
//    (WebKit's default) the web process collected only its young generation from the flood on:
//    its heap after each collection climbed from 14 MiB (its last full collection, before the
//    flood) to 31 MiB and stayed there for the 30 s after the chat closed, the old generation
//    holding what the flood's collections had promoted, dead by then. JSC collects it in full
//    only once the old generation outgrows its limit, which an idle page does not make it do,
//    and WebKitGTK 4.1 gives the application no call asking for a collection. With every
//    collection a full one (JSC_useGenerationalGC=0) the heap after the chat closed was 16 MiB,
//    its size before the flood: what the closed chat left reachable was small. Headless
//    Chromium's heap snapshot after the same flood and close (frontend/browser/heapSnapshot.ts)
//    showed what it was: the closed chat's synchroniser with its timeline, held by the
//    composer's query of the chat's collaboration handle, whose inline function held the
//    component's scope (its props, the chat's actions, the synchroniser) for the query's cache
//    time (5 minutes). That query is made outside the component now and holds the two ids only
//    (browser/chatMemory.test.ts counts the synchroniser's state reachable after a close); what
//    a closed chat leaves reachable is its kept copies (the record of recent chats, the
//    transcript database's front). The resident memory did not move with it: flood runs of each
//    build in turn after the chats' opens and switches, load 20 to 30, idle/after closing MiB
//    before 761/726 and 747/826, after 740/822 and 740/813.
//
// The Chromium scroll figure came out 0 ms in one run: the watch ends at its first frame once
// the list is at its top, and gave no frame times as a p95 of 0. It had started as soon as the
// open was seen done, by the last message shown, which can be in the rows drawn ahead of the list
// while the list itself is still veiled at its top. The watch now starts once the list is unveiled
// and scrolled, and gives an error (the bench fails) for a list never placed within 5 s or a
// scroll of fewer than 10 frames (frontend/browser/bench/scrollBackWatch.test.ts).
// Chat open against headless Chromium's, full runs at load 0 to 5: 135 against 99 ms (1.36×), 142
// against 92 (1.54×), 130 against 98 (1.33×), and with the toasts' library out of the entry 159
// against 85 (1.87×) and 146 against 91 (1.60×): within 1.5× in two runs of five (its floor,
// Chromium's open in the same run, 85 to 99 ms); the window's three opens of a run 107 to 173 ms, Chromium's first 420 to 550 and
// its later ones 73 to 230.
// Scrolling back, frame p95 17.0 ms against 16.7 to 16.8 in every run (the display's 60 Hz).
// A full run as it stands (the starts spawned as a person starts the client, the views without
// GL compositing: no DRM device here), load 1.9 to 2.5 on 8 cores: first screen 457 ms against
// the bare window's 299 (1.53×); a returning start (50 chats) ready 780 ms from process start,
// 483 from navigation start against Chromium's 494 (its navigation start is ~300 ms in, the
// bare window's too); a chat of 200 messages opened in 353 ms against 287 (1.23×; the first
// open of a start 770, Chromium's alike); scrolling it back frame p95 17.0 against 16.8 ms
// (both at the display's 60 Hz); no-op 345 µs against the bare round trip's 260 (1.33×);
// gw_request 670 µs against the no-op and 1.3× the gw's 175 (573); the flood 1.07 s against
// 0.90 (1.19×); the web process 424 → 510 MiB after the chat closed (+20 %). The next run
// with GL compositing through llvmpipe (PALV_WEBVIEW_COMPOSITING=always, load 2.5 to 6): first
// screen 470 ms (bare 312), chat open 504 ms (Chromium 315), scroll back p95 30.0 ms (16.7),
// the flood 1.34 s (0.93), the web process 585 → 673 MiB.
// Later, with eight developers' builds and tests on the machine (load 17 to 33), full runs of
// the build before and after the composer's query above, in turn: first screen 842 / 1015 ms
// before (bare 655 / 803: 1.29×, 1.26×), 559 / 833 after (bare 349 / 674: 1.60×, 1.24×);
// returning start ready 557 / 770 before and 663 / 616 after from navigation start against
// Chromium's 717 / 748 and 691 / 982; the web process idle 756 → 837 and 777 → 822 MiB after the
// chat closed before (+10.7 %, +5.8 %), 744 → 823 after (+10.5 %). At this load a start's
// figures move by hundreds of ms from one start to the next, bare and ours alike, and the idle
// web process is 740 to 780 MiB (243 to 248 MiB in runs of the flood alone, without the chats
// opened, scrolled and switched first). Tried there and left out: the set-up wizard in the
// entry (a static import; the entry then 584 KB, over its 450 KB budget), two runs of six
// starts of each build in turn: navigation start → first screen medians 244 ms as it stands,
// 292 ms with the wizard in the entry: no gain this machine resolves. The calls in blocks taken
// in turn (load 25 to 33), no-op / bare medians 280/230, 120/110, 440/400, 200/110, 170/140 and
// 440/300 µs (1.09× to 1.82×), the blocks' tenth percentiles 100/80 and 160/120 µs (1.25×,
// 1.33×). perf of the client through 20,000 no-op calls: its main thread half in the kernel
// (polls and wake-ups), WebKit's JavaScriptCore and GLib about a tenth each, the framework's own
// code (the command's parse, the dispatch, the batch) under 1 % of the samples. A full run after
// all of it (load 19 to 27): first screen 741 ms (bare 527: 1.41×); returning start ready 605 ms
// from navigation start (Chromium 782); no-op 510 µs against the bare 370 (1.38×; tenth
// percentiles 340 and 240); chat open 525 ms (Chromium 420); scroll back p95 23.0 ms (16.8); the
// flood 2.48 s (1.30: 1.91×); the web process 750 → 830 MiB after the chat closed (+10.7 %).
//
// Figures from this machine (before = 7c42d9a; after = the pull in its first form, a command
// message and a pull message per call), pairs run one after the other under the same load:
//   load 30, before: {"noop_call_us":665,"raw_round_trip_us":null,"gw_call_us":2130,
//     "gw_direct_us":577.7,"start_window_ms":4026,"start_load_ms":5184,"start_screen_ms":6780,
//     "flood_shown_ms":27074,"flood_chromium_ms":3860,"web_rss_idle_mib":414.8,"web_rss_after_mib":642.5}
//     (that build logs no window draw: its window time is the page's navigation start)
//   load 30, after: {"noop_call_us":730,"raw_round_trip_us":465,"gw_call_us":1180,
//     "gw_direct_us":445.4,"start_window_ms":2552.1,"start_load_ms":4588,"start_screen_ms":5530,
//     "flood_shown_ms":26149,"flood_chromium_ms":5210,"web_rss_idle_mib":391.3,"web_rss_after_mib":542}
//   the flood, before (3c0360e) and after the page's and the bridge's changes above, one run of
//     each in turn: load 29 → 22: before 45.0 s, after 23.6 s, before 33.9 s, after 16.1 s;
//     load 4 (idle): before 7.5 s, after 6.4 s (probe: JSON.parse 347 → 187 ms). Against
//     headless Chromium on the same build: load 10, 8.1 vs 2.7 s (3.0×); load 4, 7.0 vs 1.5 s
//     (4.6×); before, load 22: 50.4 vs 10.8 s (4.7×).
//   load 40 to 45, before: start 11.7/14.2/16.7 s, no-op 1.59 ms, gw 2.52 ms, flood 87 s
//     (Chromium 6.3 s); after (the pull sent first): start 4.3/8.6/9.7 s, no-op 1.65 ms (bare
//     0.54), gw 1.88 ms; its flood run lost the web process to a crash in Mesa's software
//     renderer (SkiaGPUWorker in swrast_dri.so) while the chat reloaded.
//   start-up, the set-up wizard's preload (before = fe1298b, after = this change), the bench's
//     start figures (START_RUNS=5, FLOOD_EVENTS=0), three pairs one after the other, load 21 to
//     41, medians window / load event / first screen: before 3519 / 6874 / 8479, 4839 / 8386 /
//     9799, 6249 / 11914 / 13748 ms; after 5231 / 10432 / 14412 (its window, which the change
//     does not touch, 1.7 s later: the machine's load), 4349 / 7875 / 8595, 5349 / 9647 /
//     10458 ms; load event → first screen (median of each run's starts) 1563, 2127, 1965 →
//     846, 862, 908 ms. The load event now waits for the wizard's preloads too, so part of the
//     gain lands before it (a first screen can even come before the load event). Starts taken
//     in turn, six each, load 30: the page's navigation start → first screen 2736 → 2458 ms,
//     the window → first screen 4999 → 4189 ms, load event → first screen 1209 → 717 ms.
//     Beside them, the views without GL compositing (see above), six starts each in turn at
//     load 35: navigation start → first screen 4.5 → 3.2 s, domInteractive 873 → 435 ms.
//   the flood before (fe1298b) and after the batch budget (PendingBatch), run in turn, six of
//     each (three pairs before-first, three after-first), load 20 to 43: shown before 29.6,
//     47.3, 85.4, 78.2, 46.8, 52.8 s (median 50.1), after 26.0, 36.5, 55.1, 53.9, 60.3, 42.1 s
//     (median 48.0); after/before of each pair 0.88, 0.77, 0.65 (before first), 0.69, 1.29,
//     0.80 (after first); batches 106 to 148 → 73 to 87, frames 382 to 1068 →
//     333 to 466. RSS idle/peak/after closing, MiB: before 388/575/611, 398/573/591,
//     383/543/570, 376/568/587, 363/548/553, 391/558/585; after 359/535/557, 395/555/574,
//     378/538/566, 373/570/547, 369/533/557, 394/568/586. With Chromium, load 26 to 28:
//     before {"flood_shown_ms":30571,"flood_chromium_ms":9100,"web_rss_idle_mib":387.8,
//     "web_rss_after_mib":575.5}, after {"flood_shown_ms":30274,"flood_chromium_ms":8910,
//     "web_rss_idle_mib":394.6,"web_rss_after_mib":544.5} (3.4× Chromium both; the load decides
//     the figure more than the change does). One more pair with the probe, after first: after
//     53.3 s (load 28; 58 batches, a pull's round trip 418 ms), before 64.4 s (load 38; 106
//     batches, 392 ms): the round trip is the page's rendering update, which the reply waits
//     behind, so what the budget saves is the updates.
//   the calls, before (fe1298b: a command message, a pull message and a message port's task
//     per call) and after (the command carrying the pull; the window's wake-up message only
//     when no command took the pull), FLOOD_EVENTS=0 START_RUNS=0 CALL_ROUNDS=21, runs in
//     turn, medians of 4 runs each, load 21 to 30: before: no-op 1,760 µs, bare round trip
//     1,355, gw_request 2,873, gw pipe 408; after: no-op 1,063, bare 588, gw_request 2,243,
//     gw pipe 461. Per run, the no-op came at 1.05 to 2.1 times the bare round trip before and
//     after alike (a round's mean carries the machine's stalls, and the bare round trip ran in
//     the same client, beside the bridge's own traffic); per call (the hop log above) it is
//     1.22 times. The pull carried but the wake-up posted after every batch, 11 pairs at load
//     20 to 42, CALL_ROUNDS=7: no-op 2,005 → 1,255 µs, gw_request 3,175 → 2,280 µs. Load 16,
//     2 pairs, CALL_ROUNDS=21: before no-op 1,120 and 1,345 µs (bare 615 and 1,075),
//     gw_request 2,075 and 2,355 (gw pipe 440 and 635); after no-op 860 and 910 (bare 615 and
//     530), gw_request 1,735 and 2,080 (gw pipe 362 and 203).
//   start-up against the bare window (before = 53ca2f8, after = the wizard as a state update),
//     CALL_ROUNDS=0 FLOOD_EVENTS=0 START_RUNS=3, four runs of each in turn, 12 starts each, medians
//     of the starts, load 20 to 31 (other processes had most of cores 6 and 7 in a perf sample of
//     one start; the bare window's own first screen ranged 5 to 20 s): window / navigation start
//     / load event / first screen, before 5831 / 8579 / 11726 / 13588 ms (bare 5146 / 7677 / 7928
//     / 7976), after 5954 / 8853 / 11754 / 13314 ms (bare 8716 / 11138 / 11397 / 11524);
//     navigation start → first screen before 4066 (bare 302), after 5891 (bare 352). The same
//     with the first render held for the wizard's code (load 20 to 38): before 2872 (bare 258),
//     held 3324 (bare 150) ms. At these loads a run's figures move by seconds from one run to
//     the next, bare and ours alike: the 300 ms reveal floor, and an idle machine's 1.0 s goal,
//     are below what this machine resolves; the split says where the seconds go.
//   the flood with the same two builds (CHROMIUM=0), one run of each in turn, load 15 to 39:
//     before 49.2, 48.3, 26.6, 29.5, 22.5 s; after 40.4, 39.3, 20.7, 10.5 s (the last at load
//     15), and one after run ended before its figures with an error its output did not keep.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startedAtMs } from "./process_clock.mjs";
import { makeUserRoot, markOnboarded, readySelectors, userStart } from "./user_start.mjs";
import { chatTexts, lastMarker, openWatch, scrollBackWatch } from "./chat_transcript.mjs";
import { endMarker, findProcess, floodLines, statusMib, useBuild } from "./window_bench_support.mjs";

const { root, build } = useBuild("window-perf");
const { startClient, By } = await import("../tests/window-e2e/harness.mjs");

const startRuns = Number(process.env.START_RUNS ?? 5);
const callRounds = Number(process.env.CALL_ROUNDS ?? 7);
const calls = Number(process.env.CALLS ?? 200);
const floodEvents = Number(process.env.FLOOD_EVENTS ?? 100_000);
const switchRounds = Number(process.env.SWITCHES ?? 10);
const withChromium = process.env.CHROMIUM !== "0";

const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (s.length === 0) return null;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const round1 = (x) => (x === null ? null : Math.round(x * 10) / 10);
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- processes ----

async function waitForProcess(top, name, ms = 10_000) {
  const limit = Date.now() + ms;
  while (Date.now() < limit) {
    const pid = findProcess(top, name);
    if (pid) return pid;
    await delay(20);
  }
  throw new Error(`no ${name} process under ${top}`);
}

// ---- start-up ----

// A start as a person starts the client (bench/user_start.mjs): a first run on a fresh folder.
// START_LOG=1 prints each start's log lines.
async function measureStart() {
  const root = await makeUserRoot();
  try {
    return await userStart(root, { client: process.env.PALV_CLIENT, standinBin: process.env.PALV_STANDIN_BIN, onLines: startLog });
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

const startLog = process.env.START_LOG ? (lines) => console.log(lines.join("\n")) : null;

// A returning user's folder: a first run has left its page's storage, marked onboarded as the
// set-up wizard's end marks it, and this machine's gw serves RETURNING_CHATS chats (50). Its
// starts go on it one after another.
async function prepareReturning() {
  const root = await makeUserRoot(Number(process.env.RETURNING_CHATS ?? 50));
  // Time for WebKit to write the page's storage before the client ends.
  await userStart(root, { client: process.env.PALV_CLIENT, standinBin: process.env.PALV_STANDIN_BIN, settleMs: 3000 });
  markOnboarded(root);
  return root;
}

async function measureReturningStart(root) {
  return userStart(root, { client: process.env.PALV_CLIENT, standinBin: process.env.PALV_STANDIN_BIN, ready: readySelectors, onLines: startLog });
}

// The same start in a bare WebKitGTK window (bench/bare_window.c: the framework's WebKit
// settings, a tiny local page), started straight, not through the driver: WebKit's floor here.
async function measureBareStart() {
  const bare = spawn(path.join(build, "bench", "bare_window"), [], {
    env: { ...process.env, PALV_MOCK_CAPTURE_DEVICES: "1" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const launched = startedAtMs(bare.pid);
  let out = "";
  bare.stdout.on("data", (chunk) => (out += chunk.toString("utf8")));
  const code = await new Promise((resolve) => bare.on("exit", resolve));
  const drawn = out.match(/^bare drawn ([\d.]+)$/m);
  const page = out.match(/^bare page (.*)$/m);
  if (code !== 0 || !drawn || !page) throw new Error(`the bare window ended with ${code}:\n${out}`);
  const { origin, load, fcp } = JSON.parse(page[1]);
  return {
    window: Number(drawn[1]) - launched,
    navigation: origin - launched,
    load: origin + load - launched,
    screen: origin + fcp - launched,
  };
}

// ---- calls ----

// Rounds of `n` `gw_request`s one after another in the page; each round's time per call in µs.
const gwLoop = `
  const [n, done] = [arguments[0], arguments[arguments.length - 1]];
  const internals = window.__PALVENOR_INTERNALS__;
  (async () => {
    const start = performance.now();
    for (let i = 0; i < n; i += 1) await internals.invoke("gw_request", { hostId: "local", method: "system.status", params: {} });
    done(((performance.now() - start) * 1000) / n);
  })().catch((e) => done({ error: String(e?.message ?? e) }));`;

async function gwRound(client, n) {
  await client.driver.manage().setTimeouts({ script: 120_000 });
  const us = await client.driver.executeAsyncScript(gwLoop, n);
  if (us && typeof us === "object") throw new Error(`gw_request calls: ${us.error}`);
  return us;
}

// The no-op command and WebKit's bare round trip taken in turn in one page loop, in blocks of
// CALL_BLOCK calls (50) one after another, `n` calls of each kind: each block's time per call in
// µs, by kind. A loaded machine's stalls land on both kinds alike and on a few blocks only,
// which the blocks' median leaves out (a round's mean carried them whole). A block is long
// against the page's clock, which WebKitGTK gives to the millisecond.
const callBlock = Number(process.env.CALL_BLOCK ?? 50);
const blockLoop = `
  const [n, size, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
  const internals = window.__PALVENOR_INTERNALS__;
  const echo = window.webkit?.messageHandlers?.palvenor_echo;
  const kinds = { noop: () => internals.invoke("host_list", {}), raw: () => echo.postMessage("x") };
  (async () => {
    if (!echo) return done({ noop: [], raw: null });
    const out = { noop: [], raw: [] };
    for (let at = 0; at < n; at += size) {
      for (const [kind, one] of Object.entries(kinds)) {
        const start = performance.now();
        for (let i = 0; i < size; i += 1) await one();
        out[kind].push(((performance.now() - start) * 1000) / size);
      }
    }
    done(out);
  })().catch((e) => done({ error: String(e?.message ?? e) }));`;

async function callBlocks(client, n) {
  await client.driver.manage().setTimeouts({ script: 120_000 });
  const r = await client.driver.executeAsyncScript(blockLoop, n, callBlock);
  if (r.error) throw new Error(`no-op and bare calls: ${r.error}`);
  return r;
}

// The same request written straight to a `gw pipe` of this machine's gw (which relays to the
// running daemon, as the client's own pipe does), one after another; µs per round trip.
async function gwDirect(client, n) {
  const dataDir = path.join(client.root, "wsl", "default", "home", ".local", "share", "vantrel-gateway");
  const gw = spawn(path.join(dataDir, "bin", "gw"), ["pipe", "--data-dir", dataDir], {
    stdio: ["pipe", "pipe", "ignore"],
    env: { ...process.env, HOME: path.join(client.root, "wsl", "default", "home") },
  });
  let partial = "";
  let waiting = null;
  gw.stdout.on("data", (chunk) => {
    const lines = (partial + chunk.toString("utf8")).split("\n");
    partial = lines.pop();
    for (const line of lines) {
      let frame;
      try {
        frame = JSON.parse(line);
      } catch {
        continue;
      }
      if (waiting && frame.id === waiting.id) waiting.resolve();
    }
  });
  const request = (id) =>
    new Promise((resolve) => {
      waiting = { id, resolve };
      gw.stdin.write(`${JSON.stringify({ id, method: "system.status", params: {} })}\n`);
    });
  try {
    let id = 0;
    for (let i = 0; i < 20; i += 1) await request(++id); // warm
    const rounds = [];
    for (let r = 0; r < callRounds; r += 1) {
      const start = process.hrtime.bigint();
      for (let i = 0; i < n; i += 1) await request(++id);
      rounds.push(Number(process.hrtime.bigint() - start) / 1000 / n);
    }
    return median(rounds);
  } finally {
    gw.kill();
  }
}

// ---- opening a chat ----

// The chats opened from the sidebar (bench/chat_transcript.mjs), CHAT_OPENS (3) of CHAT_ITEMS
// (200) messages each, served by this machine's gw, and the last one scrolled back to its start
// SCROLL_STEP px a frame (40); the same in headless Chromium (frontend: npm run bench:chat-open).
const chatItems = Number(process.env.CHAT_ITEMS ?? 200);
const chatOpens = Number(process.env.CHAT_OPENS ?? 3);
const openTitle = (c) => `Long chat ${c}`;
const scrollStep = Number(process.env.SCROLL_STEP ?? 40);

function chatScenario(home) {
  const at = Date.now() - 3_600_000;
  const sessions = {};
  for (let c = 0; c < chatOpens; c += 1) {
    const events = chatTexts(c, chatItems).map((text, i) => ({
      at_ms: at + i * 1000,
      payload: { type: "item_completed", item_id: `i${i}`, turn_id: "t1", item: { type: i % 2 ? "agent_message" : "user_message", content: [{ type: "text", text }] } },
    }));
    sessions[`open${c}`] = { meta: { workspace_path: home, agent_id: "echo", title: openTitle(c), approval_mode: "auto", created_at_ms: at + c }, events };
  }
  return { sessions };
}

// Each chat opened once from the sidebar: ms from the click until its last message is shown.
async function measureChatOpens(client) {
  await client.seen("the chats in the sidebar", async (d) => d.executeScript(`return document.querySelectorAll(".cx-side-row").length >= ${chatOpens}`), 60_000);
  await client.driver.manage().setTimeouts({ script: 90_000 });
  const times = [];
  for (let c = 0; c < chatOpens; c += 1) {
    const ms = await client.driver.executeAsyncScript(openWatch, openTitle(c), lastMarker(c), 60_000);
    if (typeof ms !== "number") throw new Error(`chat ${c} did not open: ${JSON.stringify(ms)}`);
    times.push(ms);
    console.log(`chat open ${c + 1}: ${ms.toFixed(0)} ms`);
  }
  return median(times);
}

// The open chat scrolled back to its start: the frame times' 95th percentile.
async function measureScrollBack(client) {
  const r = await client.driver.executeAsyncScript(scrollBackWatch, scrollStep, 3000);
  if (!r || r.error) throw new Error(`scrolling back: ${r?.error}`);
  console.log(`scroll back (${scrollStep} px a frame, ${r.frames} frames): frame p50 ${r.p50.toFixed(1)} ms, p95 ${r.p95.toFixed(1)} ms`);
  return r.p95;
}

function chromiumChatOpen() {
  const out = execFileSync("npm", ["run", "--silent", "bench:chat-open"], {
    cwd: path.join(root, "frontend"),
    env: { ...process.env, CHAT_ITEMS: String(chatItems), CHAT_OPENS: String(chatOpens) },
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
    maxBuffer: 64 << 20,
  });
  const m = out.match(/chat open \(.*median (\d+) ms/);
  const scroll = out.match(/scroll back \(.*p95 ([\d.]+) ms/);
  if (!m || !scroll) throw new Error(`no figure from the Chromium chat open:\n${out.slice(-2000)}`);
  return { open: Number(m[1]), scrollP95: Number(scroll[1]) };
}

// ---- flood ----

// FLOOD_PROBE=1: the page's own timing through the flood, measured in the page: its frames (a
// requestAnimationFrame loop: how many, how far apart), the time in JSON.parse and in timer
// callbacks (the live batches applied to the chat's timeline; the renders they start run
// after, in microtasks, and are not counted there).
const probeInstall = `
  const P = (window.__floodProbe = { t0: performance.now(), frames: [], parseMs: 0, parsedMiB: 0, timerMs: 0,
    batches: [], pulls: [], applies: [] });
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    const a = performance.now();
    try { return parse.call(JSON, text, reviver); } finally {
      const b = performance.now();
      P.parseMs += b - a; P.parsedMiB += String(text).length / 1048576;
      // A native batch: the pull's answer, parsed as it comes.
      if (String(text).length > 65536) P.batches.push([a, b]);
    }
  };
  // The bridge asks for its next batch through a message port's task once a batch has run (its
  // message is 0; React's scheduler posts through a port too, with none).
  const portPost = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function (...args) { if (args[0] === 0) P.pulls.push(performance.now()); return portPost.apply(this, args); };
  const later = window.setTimeout;
  window.setTimeout = function (f, ms, ...rest) {
    if (typeof f !== "function") return later(f, ms, ...rest);
    const set = performance.now();
    return later(function () {
      const a = performance.now();
      try { return f.apply(this, rest); } finally { const b = performance.now(); P.timerMs += b - a; if (ms >= 30 && ms <= 40) P.applies.push([set, a, b]); }
    }, ms);
  };
  const frame = (t) => { P.frames.push(t); requestAnimationFrame(frame); };
  requestAnimationFrame(frame);`;
const probeRead = `
  const P = window.__floodProbe, gaps = [];
  for (let i = 1; i < P.frames.length; i += 1) gaps.push(P.frames[i] - P.frames[i - 1]);
  const r = Math.round, med = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? r(s[s.length >> 1] * 10) / 10 : null; };
  // Per native batch: from its parse to the pull the bridge sent behind it, and from that pull
  // to the next batch's parse (the pull's round trip through the native side); the frames
  // between one batch and the next; the apply timer's wait and run.
  const pullAfter = (t) => P.pulls.find((p) => p >= t);
  const run = [], trip = [], framesPer = [];
  for (let i = 0; i < P.batches.length; i += 1) {
    const [a, b] = P.batches[i], p = pullAfter(b);
    if (p !== undefined) run.push(p - a);
    const next = P.batches[i + 1];
    if (next && p !== undefined) trip.push(next[0] - p);
    if (next) framesPer.push(P.frames.filter((f) => f >= a && f < next[0]).length);
  }
  const span = P.batches.length > 1 ? P.batches.at(-1)[0] - P.batches[0][0] : 0;
  return { frames: P.frames.length, overMs: r((performance.now() - P.t0)), longest: gaps.sort((a, b) => b - a).slice(0, 5).map(r),
    medianFrameGapMs: med(gaps), inGapsOver100Ms: r(gaps.filter((g) => g > 100).reduce((a, b) => a + b, 0)), parseMs: r(P.parseMs), parsedMiB: r(P.parsedMiB), timerMs: r(P.timerMs),
    batches: P.batches.length, batchSpanMs: r(span), batchEveryMs: med(P.batches.slice(1).map((x, i) => x[0] - P.batches[i][0])),
    batchRunMs: med(run), pullTripMs: med(trip), framesPerBatch: med(framesPer),
    applies: P.applies.length, applyWaitMs: med(P.applies.map(([s, a]) => a - s)), applyRunMs: med(P.applies.map(([, a, b]) => b - a)) };`;

// The page looks for the flood's last message itself, every 20 ms, as the Chromium flood does
// (frontend/browser/fakeChats.ts), and notes when it is shown; a transcript that stopped
// following the end is brought back to it, as a person would with "Jump to latest".
const shownWatch = `
  const marker = arguments[0];
  window.__floodShownAt = null;
  const look = () => {
    if (document.body.innerText.includes(marker)) return void (window.__floodShownAt = Date.now());
    const jump = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Jump to latest");
    if (jump) jump.click();
    setTimeout(look, 20);
  };
  look();`;

async function flood(client) {
  const made = await client.invoke("gw_request", {
    hostId: "local",
    method: "session.create",
    params: { workspace_path: "~", agent_id: "echo", approval_mode: "auto", title: "Flood" },
  });
  if (!made.ok) throw new Error(`session.create: ${JSON.stringify(made.error)}`);
  const sessionId = made.value.session.id;
  await client.openView({ kind: "chat", hostId: "local", sessionId }, 60_000);
  await client.waitForText("Flood", 60_000);
  await client.driver.wait(async () => (await client.driver.findElements(By.css("textarea[aria-label='Message']"))).length > 0, 60_000);
  // The chat attaches once its screen is up, which a loaded machine may draw first.
  let status, subscription;
  for (const limit = Date.now() + 30_000; !subscription; await delay(100)) {
    [status] = await client.gwControl([{ op: "status" }]);
    subscription = Object.entries(status.subscriptions).find(([, session]) => session === sessionId)?.[0];
    if (!subscription && Date.now() > limit) throw new Error(`the chat has no subscription: ${JSON.stringify(status.subscriptions)}`);
  }
  const lines = floodLines(subscription, status.sessions[sessionId] ?? 0, floodEvents);

  const clientPid = findProcess(client.driverProcess.pid, "palvenor");
  const webPid = clientPid && findProcess(clientPid, "WebKitWebProces");
  if (!webPid) throw new Error("the web process was not found");
  await delay(3000);
  const idle = statusMib(webPid, "VmRSS:");
  if (process.env.FLOOD_SMAPS) console.log(`web process idle, resident MiB by mapping: ${JSON.stringify(residentByMapping(webPid))}`);
  if (process.env.FLOOD_PROBE) await client.driver.executeScript(probeInstall);
  // FLOOD_PERF=file: a perf profile of the web process through the flood.
  const perf = process.env.FLOOD_PERF
    ? spawn("perf", ["record", "-F", "400", "-g", "-p", String(webPid), "-o", process.env.FLOOD_PERF], { stdio: "ignore" })
    : null;

  // The gw reads the flood from a file, so that the clock starts as it starts writing, as the
  // Chromium flood's starts with its first batch (sent in the control line, the 22 MiB took the
  // stand-in 0.7 s to parse before it wrote a byte).
  const floodFile = path.join(client.root, "flood.jsonl");
  fs.writeFileSync(floodFile, lines.text);
  await client.driver.executeScript(shownWatch, endMarker);
  const start = Date.now();
  await client.gwControl([{ op: "raw", file: floodFile }], 120_000);
  const written = Date.now() - start;
  const taken = await client.invoke("host_list", {}, 600_000);
  if (!taken.ok) throw new Error(`host_list: ${JSON.stringify(taken.error)}`);
  const takenMs = Date.now() - start;
  const limit = Date.now() + Number(process.env.FLOOD_DRAIN_LIMIT_MS ?? 600_000);
  let shownAt = null;
  while (shownAt === null) {
    if (Date.now() > limit) {
      await client.screenshot("flood-not-drained");
      throw new Error("the page did not show the flood's last message");
    }
    await delay(100);
    shownAt = await client.driver.executeScript("return window.__floodShownAt ?? null");
  }
  const shown = shownAt - start;
  if (perf) {
    perf.kill("SIGINT");
    await new Promise((resolve) => perf.on("exit", resolve));
  }
  if (process.env.FLOOD_PROBE) console.log(`flood probe (the page's timing): ${JSON.stringify(await client.driver.executeScript(probeRead))}`);
  const peak = statusMib(webPid, "VmHWM:");
  // The chat is closed as a person would leave it: the sidebar's "New chat".
  await client.driver.findElement(By.css("button.cx-side-new")).click();
  await client.driver.wait(async () => !(await client.shownText()).includes(endMarker), 30_000);
  await delay(Number(process.env.FLOOD_SETTLE_MS ?? 10_000));
  const after = statusMib(webPid, "VmRSS:");
  if (process.env.FLOOD_SMAPS) {
    console.log(`web process after closing, resident MiB by mapping: ${JSON.stringify(residentByMapping(webPid))}`);
    // Short-lived garbage in the page, so that its heap is collected (with JSC_logGC=1 and
    // JSC_useGenerationalGC=0 in the environment, the client's log then gives the size of what
    // the page keeps alive), then the same figures again.
    await client.driver.executeScript("window.__gcMark = 'GC-AFTER-CLOSE'; for (let i = 0; i < 400; i += 1) new Array(65536).fill(i);");
    await delay(5000);
    console.log(`web process after its heap was collected: RSS ${statusMib(webPid, "VmRSS:").toFixed(0)} MiB, by mapping: ${JSON.stringify(residentByMapping(webPid))}`);
  }
  console.log(`flood: ${lines.count} events (${(lines.text.length / 1048576).toFixed(1)} MiB): written ${(written / 1000).toFixed(1)} s, taken ${(takenMs / 1000).toFixed(1)} s, shown ${(shown / 1000).toFixed(1)} s; web process RSS MiB idle/peak/after closing ${idle.toFixed(0)}/${peak.toFixed(0)}/${after.toFixed(0)}`);
  return { shown, idle, after };
}

// ---- switching chats ----

// Clicks a chat's row in the sidebar and times, in the page, from the click to the frame in
// which the chat's composer is drawn and to the one in which its transcript is (the list
// unveiled in the chat's own screen with its last message); SWITCH_PROBE=1 also gives what each
// frame showed in between.
const switchWatch = `
  const [row, chatKey, lastText, limit, probe] = arguments; const done = arguments[arguments.length - 1];
  const t0 = performance.now();
  const seen = { composerMs: null, transcriptMs: null, frames: [] };
  const finish = (end) => { clearTimeout(cap); done({ ...seen, end }); };
  const look = () => {
    const t = Math.round(performance.now() - t0);
    const screen = document.querySelector('section.cx-chat[data-chat="' + chatKey + '"]');
    if (seen.composerMs === null && screen?.querySelector("textarea[aria-label='Message']")) seen.composerMs = t;
    const list = screen?.querySelector(".cx-chat-list");
    // Drawn: the last message's row shown inside the transcript's area, in the list (neither
    // veiled nor hidden by the list itself before its first position) or in the rows drawn
    // ahead of it.
    const body = screen?.querySelector(".cx-chat-body")?.getBoundingClientRect();
    const drawn = !!body && [...screen.querySelectorAll(".cx-chat-list .cx-row, .cx-chat-ahead .cx-row")].some((r) => {
      const b = r.getBoundingClientRect();
      return getComputedStyle(r).visibility === "visible" && r.textContent.includes(lastText) && b.height > 0 && b.bottom <= body.bottom + 1 && b.top >= body.top - 1;
    });
    if (probe) {
      const chats = [...document.querySelectorAll("section.cx-chat")].map((s) => s.dataset.chat + (s === screen ? "*" : ""));
      seen.frames.push([t, chats.join(","), screen?.querySelector("h1, .cx-chat-title")?.innerText ?? null, list ? (list.hasAttribute("data-veiled") ? "veiled" : "shown") : "no list",
        !!screen?.querySelector(".cx-chat-empty"), document.documentElement.dataset.screenMotion ?? "", list?.querySelectorAll(".cx-row").length ?? 0,
        !!screen?.querySelector(".cx-chat-ahead"), list ? Math.round(list.scrollHeight - list.clientHeight - list.scrollTop) : "",
        ...[".cx-chat-ahead", ".cx-chat-list"].map((w) => {
          const r = [...(screen?.querySelectorAll(w + " .cx-row") ?? [])].find((x) => x.textContent.includes(lastText))?.querySelector("p, .cx-row-agent, .cx-user-bubble")?.getBoundingClientRect();
          return r ? w + "@" + Math.round(r.left) + "," + Math.round(r.top) + "," + Math.round(r.width) : "";
        })].join(" "));
    }
    if (drawn && seen.transcriptMs === null) seen.transcriptMs = t;
    if (seen.transcriptMs !== null && seen.composerMs !== null && (!probe || seen.frames.length > 12)) return finish("drawn");
    requestAnimationFrame(look);
  };
  const cap = setTimeout(() => finish("not drawn"), limit);
  row.click();
  requestAnimationFrame(look);`;

async function chatSwitches(client, rounds) {
  const chats = [];
  for (const title of ["Switch A", "Switch B"]) {
    const made = await client.invoke("gw_request", {
      hostId: "local",
      method: "session.create",
      params: { workspace_path: "~", agent_id: "echo", approval_mode: "auto", title },
    });
    if (!made.ok) throw new Error(`session.create: ${JSON.stringify(made.error)}`);
    const id = made.value.session.id;
    // Forty messages, each a paragraph of Markdown, so that a chat fills the column.
    const ops = Array.from({ length: 40 }, (_, j) => ({
      op: "event",
      session_id: id,
      event: { payload: { type: "item_completed", item_id: `m${j}`, turn_id: "t1", item: { type: j % 2 ? "agent_message" : "user_message", content: [{ type: "text", text: `**${title}**, message ${j}: ${"words to read ".repeat(12)}` }] } } },
    }));
    await client.gwControl(ops);
    chats.push({ id, title, last: `${title}, message 39` });
  }
  await client.openView({ kind: "chat", hostId: "local", sessionId: chats[0].id }, 60_000);
  await client.waitForText(chats[0].last, 60_000);
  await client.driver.manage().setTimeouts({ script: 60_000 });
  const switchTo = async (chat) => {
    const row = await client.driver.findElement(By.xpath(`//nav[@aria-label='Sidebar']//*[normalize-space(text())='${chat.title}']`));
    const r = await client.driver.executeAsyncScript(switchWatch, row, `local:${chat.id}`, chat.last, 30_000, !!process.env.SWITCH_PROBE);
    if (r.end !== "drawn") throw new Error(`${chat.title} was not drawn: ${JSON.stringify(r)}`);
    if (process.env.SWITCH_PROBE) console.log(`switch to ${chat.title}: ${JSON.stringify(r)}`);
    return r;
  };
  const first = await switchTo(chats[1]);
  const again = [];
  for (let i = 0; i < rounds; i += 1) again.push(await switchTo(chats[i % 2 === 0 ? 0 : 1]));
  const composer = median(again.map((r) => r.composerMs));
  const transcript = median(again.map((r) => r.transcriptMs));
  console.log(`chat switch, first open: composer ${first.composerMs} ms, transcript ${first.transcriptMs} ms; to a chat seen before (median of ${rounds}): composer ${composer} ms, transcript ${transcript} ms (each: ${again.map((r) => `${r.composerMs}/${r.transcriptMs}`).join(" ")})`);
  return { first, composer, transcript };
}

// FLOOD_SMAPS=1: where the web process's resident memory lies once the chat is closed, by
// mapping (the largest anonymous ones one by one: the allocators' and the JavaScript heap's
// regions), from /proc/PID/smaps.
function residentByMapping(pid) {
  const byName = new Map(), anon = [];
  let name = null, size = 0;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/);
    if (head) { name = head[1] || "[anon]"; size = 0; continue; }
    const size_ = line.match(/^Size:\s+(\d+) kB/);
    if (size_) size = Number(size_[1]);
    const rss = line.match(/^Rss:\s+(\d+) kB/);
    if (!rss || !name) continue;
    const kb = Number(rss[1]);
    const key = name.startsWith("/") ? (name.includes(".so") ? "libraries" : name.replace(/^.*\//, "")) : name;
    byName.set(key, (byName.get(key) ?? 0) + kb);
    if (name === "[anon]" && kb > 4096) anon.push([Math.round(size / 1024), Math.round(kb / 1024)]);
  }
  const mib = Object.fromEntries([...byName].sort((a, b) => b[1] - a[1]).filter(([, kb]) => kb > 1024).map(([k, kb]) => [k, Math.round(kb / 1024)]));
  return { ...mib, largestAnonSizeRss: anon.sort((a, b) => b[1] - a[1]).slice(0, 12) };
}

function chromiumFlood() {
  const out = execFileSync("npm", ["run", "--silent", "bench:flood"], {
    cwd: path.join(root, "frontend"),
    env: { ...process.env, FLOOD_EVENTS: String(floodEvents) },
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
    maxBuffer: 64 << 20,
  });
  const m = out.match(/last message shown in ([\d.]+) s/);
  if (!m) throw new Error(`no figure from the Chromium flood:\n${out.slice(-2000)}`);
  return Number(m[1]) * 1000;
}

// The returning start's page in headless Chromium (frontend: npm run bench:start with the same
// number of chats): ms from navigation start until the sidebar's chats and the composer are in.
function chromiumReturningReady() {
  const out = execFileSync("npm", ["run", "--silent", "bench:start"], {
    cwd: path.join(root, "frontend"),
    env: { ...process.env, BENCH_CHATS: process.env.RETURNING_CHATS ?? "50", BENCH_RUNS: String(Math.max(startRuns, 3)) },
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
    maxBuffer: 64 << 20,
  });
  const m = out.match(/screen ready (\d+) ms/);
  if (!m) throw new Error(`no figure from the Chromium start:\n${out.slice(-2000)}`);
  return Number(m[1]);
}

// ---- the run ----

const result = {
  noop_call_us: null, raw_round_trip_us: null, gw_call_us: null, gw_direct_us: null,
  start_window_ms: null, start_load_ms: null, start_screen_ms: null,
  bare_window_ms: null, bare_load_ms: null, bare_screen_ms: null,
  returning_ready_ms: null, returning_ready_from_navigation_ms: null, returning_ready_chromium_ms: null,
  chat_open_ms: null, chat_open_chromium_ms: null, scroll_p95_ms: null, scroll_p95_chromium_ms: null,
  flood_shown_ms: null, flood_chromium_ms: null, web_rss_idle_mib: null, web_rss_after_mib: null,
  switch_composer_ms: null, switch_transcript_ms: null, switch_first_composer_ms: null, switch_first_transcript_ms: null,
};
console.log(`machine: ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}; client ${process.env.PALV_CLIENT}`);

// The client's starts and the bare window's taken in turn, so that the machine's load weighs on
// both alike; then the returning starts.
const starts = [], bareStarts = [], returning = [];
for (let i = 0; i < startRuns; i += 1) {
  const b = await measureBareStart();
  bareStarts.push(b);
  console.log(`bare start ${i + 1}: window ${b.window.toFixed(0)} ms, navigation start ${b.navigation.toFixed(0)} ms, load event ${b.load.toFixed(0)} ms, first screen ${b.screen.toFixed(0)} ms`);
  const s = await measureStart();
  starts.push(s);
  console.log(`start ${i + 1} (first run): window ${s.window.toFixed(0)} ms, navigation start ${s.navigation.toFixed(0)} ms, load event ${s.load.toFixed(0)} ms, first screen ${s.screen.toFixed(0)} ms${s.marks ? `; the page's marks from navigation start ${JSON.stringify(s.marks)}` : ""}`);
}
const medianOf = (list, key) => round1(median(list.map((s) => s[key])));
result.start_window_ms = medianOf(starts, "window");
result.start_load_ms = medianOf(starts, "load");
result.start_screen_ms = medianOf(starts, "screen");
result.bare_window_ms = medianOf(bareStarts, "window");
result.bare_load_ms = medianOf(bareStarts, "load");
result.bare_screen_ms = medianOf(bareStarts, "screen");
if (startRuns > 0) {
  console.log(`first run (median of ${startRuns}): process start → window ${result.start_window_ms} ms → load event ${result.start_load_ms} ms → first screen ${result.start_screen_ms} ms`);
  console.log(`bare WebKitGTK window (median of ${startRuns}): process start → window ${result.bare_window_ms} ms → load event ${result.bare_load_ms} ms → first screen ${result.bare_screen_ms} ms`);
  const root = await prepareReturning();
  try {
    for (let i = 0; i < startRuns; i += 1) {
      const r = await measureReturningStart(root);
      returning.push(r);
      console.log(`returning start ${i + 1}: window ${r.window.toFixed(0)} ms, navigation start ${r.navigation.toFixed(0)} ms, first screen ${r.screen.toFixed(0)} ms, ready ${r.ready.toFixed(0)} ms (${r.readyFromNavigation.toFixed(0)} ms from navigation start)`);
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
  result.returning_ready_ms = medianOf(returning, "ready");
  result.returning_ready_from_navigation_ms = medianOf(returning, "readyFromNavigation");
  if (withChromium) result.returning_ready_chromium_ms = chromiumReturningReady();
  console.log(`returning start (median of ${startRuns}, ${process.env.RETURNING_CHATS ?? 50} chats): ready ${result.returning_ready_ms} ms from process start, ${result.returning_ready_from_navigation_ms} ms from navigation start; the same page in headless Chromium ready ${result.returning_ready_chromium_ms} ms from navigation start`);
}

// CALL_ROUNDS=0 with FLOOD_EVENTS=0, CHAT_OPENS=0 and SWITCHES=0: the starts only.
const client = callRounds > 0 || floodEvents > 0 || chatOpens > 0 || switchRounds > 0 ? await startClient("window-perf", { gwScenario: chatScenario }) : null;
if (client) try {
  await client.waitForRoot();
  await client.passFirstRun();
  if (callRounds > 0) {
    await callBlocks(client, callBlock);
    const noop = [], raw = [];
    for (let r = 0; r < callRounds; r += 1) {
      const blocks = await callBlocks(client, calls);
      noop.push(...blocks.noop);
      if (blocks.raw) raw.push(...blocks.raw);
    }
    result.noop_call_us = round1(median(noop));
    result.raw_round_trip_us = round1(median(raw));
    // The blocks' tenth percentile: what a call costs when the machine leaves the page alone.
    const low = (xs) => (xs.length ? Math.round([...xs].sort((a, b) => a - b)[Math.floor(xs.length / 10)]) : null);
    console.log(`no-op command: ${result.noop_call_us} µs per call, raw round trip ${result.raw_round_trip_us} µs (medians of ${noop.length} blocks of ${callBlock} calls each, taken in turn; tenth percentiles ${low(noop)} and ${low(raw)} µs)`);
  }

  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  if (!connected.ok) throw new Error(`host_connect: ${JSON.stringify(connected.error)}`);
  if (callRounds > 0) {
    await gwRound(client, 50);
    const gw = [];
    for (let r = 0; r < callRounds; r += 1) gw.push(await gwRound(client, calls));
    result.gw_call_us = round1(median(gw));
    result.gw_direct_us = round1(await gwDirect(client, calls));
    console.log(`gw_request system.status: ${result.gw_call_us} µs per call (rounds: ${gw.map((x) => x.toFixed(0)).join(" ")}); straight to a gw pipe ${result.gw_direct_us} µs`);
  }

  if (switchRounds > 0) {
    const sw = await chatSwitches(client, switchRounds);
    result.switch_composer_ms = sw.composer;
    result.switch_transcript_ms = sw.transcript;
    result.switch_first_composer_ms = sw.first.composerMs;
    result.switch_first_transcript_ms = sw.first.transcriptMs;
  }

  if (chatOpens > 0) {
    result.chat_open_ms = round1(await measureChatOpens(client));
    console.log(`chat open (median of ${chatOpens} chats of ${chatItems} messages): ${result.chat_open_ms} ms`);
    result.scroll_p95_ms = round1(await measureScrollBack(client));
  }

  if (floodEvents > 0) {
    const f = await flood(client);
    result.flood_shown_ms = Math.round(f.shown);
    result.web_rss_idle_mib = round1(f.idle);
    result.web_rss_after_mib = round1(f.after);
  }
} finally {
  await client.stop();
}
if (chatOpens > 0 && withChromium) {
  const chromium = chromiumChatOpen();
  result.chat_open_chromium_ms = chromium.open;
  result.scroll_p95_chromium_ms = chromium.scrollP95;
  console.log(`the same chats in headless Chromium: opened in ${result.chat_open_chromium_ms} ms (median), scrolled back with a frame p95 of ${result.scroll_p95_chromium_ms} ms`);
}
if (floodEvents > 0 && withChromium) {
  result.flood_chromium_ms = Math.round(chromiumFlood());
  console.log(`the same flood in headless Chromium: shown in ${(result.flood_chromium_ms / 1000).toFixed(1)} s`);
}
console.log(JSON.stringify(result));
