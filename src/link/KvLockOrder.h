#pragma once

/*  The locks of the engine, who takes them, and in what order.

    Every lock is declared with a one-line comment pointing here. A lock added to the engine is
    added to this page, with the locks it may be held under and the locks it may hold.

    Threads: the message thread (M), the block-processing thread (B: the audio device thread, or M
    while the silent pump runs), the system MIDI thread (I), worker threads (W).

    Rules that keep the block-processing thread from waiting behind the message thread:
    - Decide under a lock, call after it: no listener, subscriber, client or broadcaster callback
      runs while one of our locks is held (change broadcasts only post a message).
    - No device is listed, opened, stopped or closed under a lock that B takes.
    - A listener removal (KvListenerList) waits for a call running on another thread, so it is
      never made while holding a lock that the listener's callback takes.

    Order, outer before inner. Two locks on different lines are never held together unless a line
    says so; a leaf holds nothing of ours.

    1. The singleton locks of AppSettings and PatchPersistence (juce::SingletonHolder), taken by
       M and W when the instance is first fetched; held while it is built, which takes:
       - AppSettings' roots lock (AppSettings.cpp, file static): leaf.
       - AppSettings::pluginStateLock_ (M, W): leaf; file names and folders only.

    2. CommandChannel::queueLock_ (recursive; M and B): the outgoing queue, lastHigh, the current
       output and every sending and acknowledgement step. Held inside it, and nothing else:
       - the messages' acknowledgement clients' ackMsg (they may take queueLock_ again, to read
         the queue's front, and nothing more);
       - the communication log's own lock, behind NotificationHost (innermost);
       - the current output device's send, JUCE's timer and message-queue locks (leaves).
       Not under it: opening, listing and closing devices, the guitar status lock, the owner's
       callbacks, nackMsg and failure follow-ups.

    3. GuitarStatus::statusLock_ (recursive; M, and B only when the link state changes): the link
       and connection rules. Held inside it: the values' spin locks (silent changes), JUCE's
       timer and message-queue locks. The channel's generation query it makes is lock-free.
       Never held together with CommandChannel::queueLock_.

    4. A MIDI input device's own delivery lock (the system's, or the simulated device's), held by
       I while it calls back, then KvMidiIn::pendingLock_ (I appends, B takes, M opens and
       closes): leaf. So a device is stopped and deleted outside pendingLock_.

    Leaves, taken under nothing of ours but what is listed above:
    - KvCommandProcessor::lock_ (any thread appends, M swaps the queue out; handlers run without it).
    - ZIntWithValid::stateLock_ (spin; M and B): a value and its valid flag.
    - KvListenerList's lock (spin; any thread): the listeners of a value (ZIntWithValid) and the
      guitar status's mix-switch subscribers.
    - GlobalSettings::serialLock_ (M and B): the serial-number fetch; nothing is sent under it.
    - Patch::mixerLock_ (M, B, W): the mixer state bytes.
    - Patch::recordLock_ (spin; B and M): the records received from the controller.
    - CommunicationLog::lock_ (any thread appends, M copies): the log's entries. Also taken under
      CommandChannel::queueLock_ (the line of lock 2 above) and under KvChannel::queueLock_.
    - PlayModel::patchChangeQueueLock_ (any thread appends, M takes the queue).
    - PlayModel::transferLock_ (recursive; M): the patch transfer state. nackMsg decides under it
      and triggers the refresh pass after releasing it. The play model's received-reply buffer
      between B and M is a lock-free single-reader, single-writer FIFO.
*/
