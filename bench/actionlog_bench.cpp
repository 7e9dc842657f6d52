// actionlog::note from several threads
