#pragma once

/*  The locks of the engine, who takes them, and in what order.

    Every lock is declared with a one-line comment pointing here. A lock added to the engine is
    added to this page, with the locks it may be held under and the locks it may hold.

    Threads: the message thread (M), the block-processing thread (B: the audio device thread, or M
    while the silent pump runs), the system MIDI thread (I), worker threads (W), the threads the
    engine starts itself (T: the external-synth output's sender, the "midi out" player).

    Rules that keep the block-processing thread from waiting behind the message thread:
    - Decide under a lock, call after it: no listener, subscriber, client or broadcaster callback
      runs while one of our locks is held (change broadcasts only post a message).
    - No device is listed, opened, stopped or closed under a lock that B takes.
    - B starts and stops no timer (JUCE's timer lock and its thread's event): it stamps the time
      atomically and hands the start to M, which runs the timer for what is left of its interval.
    - B posts no message (JUCE's message-queue lock, and an allocation once the queue has run
      empty): its asynchronous updates and change messages are hand-over requests (KvHandOver,
      lock-free), which the processor core's 20 ms queue pump makes on M.
    - A listener removal (KvListenerList) waits for a call running on another thread, so it is
      never made while holding a lock that the listener's callback takes.
    - The patch library (PatchPersistence: its patches, lists, reference counts and clients)
      belongs to M, which asserts it; B and W hand their changes to M. Its one lock,
      listCopyLock_ (a leaf, below), only hands a master list to be copied to its copy thread.

    Order, outer before inner. Two locks on different lines are never held together unless a line
    says so; a leaf holds nothing of ours.

    1. The singleton locks of AppSettings (M, W) and PatchPersistence (M) (juce::SingletonHolder),
       taken when the instance is first fetched; held while it is built, which takes:
       - AppSettings' roots lock (AppSettings.cpp, file static): leaf.
       - AppSettings::pluginStateLock_ (M, W): file names and folders; holds only the roots lock
         (the user folder is looked up under it).
       - the settings files' locks (line 2), one file at a time while the files are merged.

    2. The settings files' locks: each KvSettingsFile's own (juce::PropertySet's lock; any
       thread reads and writes keys, M saves). The user file's lock holds the all-users file's
       (its fallback) for a key it lacks; nothing holds them the other way round. Held inside it:
       the snapshot a save takes, the file's writer's writerLock_ (every save hands its snapshot
       over under the file's lock, so that snapshots reach the writer in the order taken), the
       releaser's lock, JUCE's timer and message-queue locks. The file itself is written on the
       file's writer thread under no lock. Taken under nothing of ours but line 1.

    3. CommandChannel::queueLock_ (recursive; M, and B only when B sends): the outgoing queue,
       the current output and every change of the queue and sending step. The acknowledgement
       step (ackTest, B) and okToSend / connectionIsOk never take it: ackTest tests replies against
       the front message published through an atomic, marks it acknowledged, and leaves taking it
       out to M; whoever withdraws a published message under the lock waits (yielding, a few
       microseconds) for a running ackTest to let go of it. So the message-thread sends under it
       keep no block waiting. Held inside it, and nothing else:
       - the communication log's locks, CommunicationLog::lock_ (M) or pendingWriteLock_ (B),
         behind NotificationHost;
       - the current output device's send (a simulated device answers inside it, so its
         delivery and what it takes follow, line 6), JUCE's timer and message-queue locks.
       Not under it: opening, listing and closing devices, the guitar status lock, the owner's
       callbacks, nackMsg and failure follow-ups.

    4. KvChannel::queueLock_ (recursive; M alone: the foot controller's replies are handed to M,
       where ackTest and handleIncomingSysEx run): the generic channel's outgoing queue, lastHigh, the acknowledgement wait and
       every sending and acknowledgement step. Held inside it, and nothing else:
       - the messages' acknowledgement clients' ackMsg, and a leaf lock of their own;
       - CommunicationLog::lock_ or pendingWriteLock_, through the channel's host (the
         foot-controller processor);
       - the output device's send, inside which a simulated device answers (line 6);
       - JUCE's timer and message-queue locks.
       Not under it: opening and closing devices, the channel client's callbacks, nackMsg.
       Never held together with CommandChannel::queueLock_ or GuitarStatus::statusLock_.

    5. GuitarStatus::statusLock_ (recursive; M): the link and connection rules. B only stamps the
       traffic's time and hands a link coming up to M. Held inside it: the values' spin locks (silent changes), JUCE's
       timer and message-queue locks. The channel's generation query it makes is lock-free.
       Never held together with CommandChannel::queueLock_.

    6. A MIDI input device's own delivery lock (the system's, or the simulated device's), held by
       I while it calls back (or by the sender, when a simulated device answers at once), then
       KvMidiIn::readEnd_ (spin): the read end of the input's pending ring, which I appends to
       without a lock. I takes it to drop the oldest messages of a full ring and M to empty the
       ring on close; B only tries it (a failed try leaves the messages for the next block).
       A leaf; after releasing it I may write the drop count to the communication log (its
       leaf locks, below). A device is stopped and deleted outside readEnd_.

    5. The audio graphs, during each processed block (B), outer to inner: MainGraph::lock_,
       PatchSwitcher::lock_, PatchGraph::lock_, then the hosts' ViHosterGraph::lock_. B only tries
       each of them: a graph held by M is skipped for that block and silent, a host silent or
       passing the guitar through.
       M takes the first three to build, prepare, release and destroy the graphs, never while a
       device runs them, and a host's lock only to flip its ready flag: plug-ins are made, loaded,
       copied and deleted outside every one of them. Inside them B takes only the framework
       graphs' render-sequence spin locks (tried) and what hosted plug-ins take of their own.

    Leaves, taken under nothing of ours but what is listed above:
    - The MIDI device lists' lock (KvMidiDeviceSystem.cpp; M, and whoever lists or opens devices):
      the lists handed out and their age. Lists are fetched and devices opened outside it.
    - The hand-over lock (KvHandOver.cpp, file static; M delivers the waiting requests, and any
      thread that destroys a hand-over object still listed takes it to leave the waiting list, or
      cancels or destroys one being delivered to wait for that delivery).
      Whoever destroys a patch may hold a lock of ours meanwhile, so nothing of ours is taken
      under it: inside it only JUCE's message-queue lock, as a delivery only posts. A requester
      never takes it.
    - The allocator's Region locks (KvAllocator.cpp, file static): `givingBack`, then `lock`
      inside it. A thread with a Region open takes `lock` for each chunk of 256 KB; the page-return
      thread and a Region's end take `givingBack` to give empty chunks back, and `lock` briefly
      inside it, never while the system drops the pages. Taken inside any allocation, so nothing
      is taken under them; a free never takes them. M opens no Region: it takes them only to
      give pages back where the page return could have no thread of its own.
    - KvCommandProcessor::lock_ (any thread appends, M swaps the queue out; handlers run without it).
    - KvTreeReleaser::lock_ (any thread hands a tree over, M lets go of it, its page-return
      thread looks whether more is left once the pages are back, holding nothing): the trees a
      settings file or the patch library no longer holds; they are freed after it is released.
      Also taken under the file's own lock (line 2).
    - KvWorkThread::lock_ (any thread wakes the thread, the thread looks at its flags, its owner
      stops it): the wake and stop flags of a long-lived worker (the releaser's page returns, the
      patch library's list copies); the work runs after it is released.
    - PatchPersistence::listCopyLock_ (M hands a master list to be copied over, the list-copy
      thread takes it): the copies waiting; copied after it is released.
    - KvSafeFileWriter's pause lock (file static; tests only, ScopedPauseBeforeReplace): a write
      waits under it at its replace step while a test holds the pause; nothing is taken under it.
    - KvSafeFileWriter's in-flight lock (file static; any thread that writes, and M as a start
      removes the leftovers of writes cut short): the temporary files being written now; a
      leftover is deleted under it, so that no write makes its file meanwhile.
    - KvSafeFileWriter::Progress::writingLock_ (the writes that report to a progress set, a
      window's worker reads): the file they are at; nothing is taken under it, and it is taken
      under nothing of ours.
    - KvSettingsWriter's writerLock (any thread hands a snapshot over, the file's writer threads
      take it; M and W wait on it for the writes to end): the snapshots on their way to the
      writer and the finished writes on their way to M. Also taken under the file's own lock
      (line 2); the writer's callbacks and reports run after it is released. M and W also wait on
      it for a write or another change of the settings folder (KvSettingsFile::writeBeside and
      changeBeside: a damaged copy, a plug-in state, the plug-ins being loaded, a library file,
      a file made, set aside or deleted), under none of the file's locks, nor
      AppSettings::pluginStateLock_, but possibly under line 1 as the store is built: the writer's threads take
      nothing of ours but writerLock and the in-flight lock, and such a wait ends within the
      writer's stall limit.
    - StartRemovals::work_ (only the settings' writer thread, held across its calls to the disk
      as it makes the start's folder of what it removed and moves into it); lock_ is taken under it.
    - StartRemovals::lock_ (the writer thread publishes, M reads): that folder's path and what
      could not be moved there; held for no call to the disk, nothing is taken under it.
    - KvListenerList's lock (spin; any thread): the listeners of a value (ZIntWithValid) and the
      guitar status's mix-switch subscribers.
    - GlobalSettings::serialLock_ (M): the serial-number fetch queue; nothing is sent under it. B
      stores and loads the serial mode, an atomic, and hands the next fetch to M.
    - Patch::mixerLock_ (M, B, W): the mixer state bytes.
    - Patch::recordLock_ (spin; B and M): the records received from the controller.
    - CommunicationLog::lock_ (M appends and reads; another thread only to read): the log's
      entries, and the reading end of its ring. Also taken under CommandChannel::queueLock_ (the
      line of lock 3 above) and under KvChannel::queueLock_.
    - CommunicationLog::pendingWriteLock_ (spin; any thread but M appends to the log's ring,
      held for the copy of one entry): the writing end of the ring. Also taken under
      CommandChannel::queueLock_ and KvChannel::queueLock_; never with lock_.
    - PlayModel::transferLock_ (recursive; M): the patch transfer state. nackMsg decides under it
      and triggers the refresh pass after releasing it. The play model's received-reply buffer
      between B and M is a lock-free single-reader, single-writer FIFO. Not quite a leaf: an
      upload queues all its records under it, so CommandChannel::queueLock_ (line 3) and what
      that holds come inside it; nothing takes it under queueLock_ (the play model's ackMsg does
      not take it, nackMsg runs after the queue lock is released). Whether an upload runs is
      published under it as an atomic, which B reads without it.
    - StompelProcessor::blocksLock_ (spin; M writes, any thread reads): the foot controller's
      parameter blocks.
    - GuitarNavigation::eventLock_ (M): the queued button events; the events are handled after it
      is released.
    - MidiPlayerOutput's pending-list lock (any thread schedules, T takes) and output-buffer lock
      (any thread and T fill, B empties with a try-lock): never held together.
    - MultipleInstanceHandler::lock_ (M): the inter-process single-instance locks, only ever tried
      without waiting and held for the processor core's life (the program's until the final save
      is written); they guard no data but the devices and the settings folders, between
      processes. Taken in one order: the program's ("juceAppLock_Kelvarin", the processor core's,
      first thing it builds), then the foot controller's ("juceAppLock_StompelUtility", as its
      processor is built), and that one only by a process that holds the program's: a process
      without it takes no other. Given up in the reverse order: the foot controller's processor
      goes in the core's destructor; the core's guard goes with the core, or, in the program,
      with the application's share of it after the final save. A process that ends without its
      teardown (_exit: the display lost, work left behind) gives up the foot controller's first
      (MultipleInstanceHandler::giveUpBeforeTheProcessEnds), and the system drops the program's
      with the process; left to the system, the two would go in the order of their descriptors,
      the program's first. So no copy of the program holds the foot controller's lock without
      the program's, and none that gets the program's finds the foot controller's held by
      another copy.
      The guards' list (MultipleInstanceHandler.cpp, file static; M, and any thread that ends the
      process): held while a guard takes or gives up its lock; inside it only the framework's
      own lock of that InterProcessLock.
    - AppSettings::pluginRegistryLock_ (M, W): the known-plug-in lists' blacklists and the plug-in
      formats' existence tests; inside it only the framework's own plug-in list locks. The
      settings file is written after it is released.
    - CommandChannel::handOverWriterLock_ (spin; B and any thread but M): the short messages
      queued off the message thread on their way to the queue, held for the copy of one; M reads
      the hand-over without it. Nothing is taken under it.
    - DeviceReplyQueue::writerLock_ (spin; B): the devices' replies on their way to M, to the
      firmware engine (which holds no lock of its own) and to the foot controller's processor.
      Taken by writers only, never by M (the engine keeps what reaches it on M apart): inside the
      command channel's lock-free acknowledgement step, when the engine is the acknowledgement
      client of a queued message, or by the foot controller's receive side; nothing is taken
      under it.
    - HibernateCheckThread::lock_ (its own thread sets, any thread reads): the recently-woke
      flag; nothing is taken under it.
    - The findings' lock (KvFindings.cpp, file static; any thread reports, M takes): the texts
      for the user and which findings object is current. A settings file reports its writes'
      outcomes on M under none of its locks; inside it only JUCE's message-queue lock.
    - The host patch's lock, KvAudioProcessor::dawPatchLock_ (a host's thread loads the patch,
      M hands it on): inside it only the patch's values' spin locks.

    The play model's listened values (the current patch's, the guitar status's, the foot-switch
    input's): reported on B and I, their reactions touch the cache, the mixers, the timers and the
    current patch, which are M's. zdataUpdate takes no lock: off M it sets a bit in an atomic mask
    and triggers the play model's value hand-over (an AsyncUpdater), which applies the bits on M.
    The value pointers it compares are atomic; M removes itself as listener (which waits for a
    running report, KvListenerList) before a patch stops being current or goes.

    Not a lock of ours: the "midi out" player wakes its thread through JUCE's WaitableEvent, whose
    mutex is held only while it signals; nothing schedules on it from B. The external-synth
    output's hand-over (MidiEventFifo) is lock-free, and B wakes its sending thread through a
    semaphore, which takes no lock. The play model's patch-change queue (KvMultiWriterQueue) is
    lock-free too: B (the foot-switch input, the foot controller's switches) and M append, M takes.
*/
