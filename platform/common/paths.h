// paths: every fixed path of the system, built in one place.
//
// The appliance's files live at fixed absolute places (/var/packages/Vidara,
// /var/log, /var/run, /var/spool, /tmp, /dev/dvb, /usr/orvo).  Each of them is
// placed under the root prefix taken from the environment variable
// ORVODTV_ROOT (unset or empty: the real root), so that a test or a demo can
// run a complete system inside one directory.  System programs (/bin/rm,
// netstat, ffmpeg) and /proc are never prefixed.
//
// The prefix is read from the environment at every call: it costs one getenv
// and lets a test change it between cases.
#pragma once

#include <string>

namespace paths {

// The prefix itself ("" for the real root).
std::string Root();

// Any absolute path of the system moved under the prefix.
std::string Under(const std::string& absolute);

// TCP port of the HTTP API: 9005, or ORVODTV_HTTP_PORT when set to a valid port.
int HttpPort();

// Package directories.
std::string EtcDir();          // /var/packages/Vidara/etc
std::string TargetBinDir();    // /var/packages/Vidara/target/bin
std::string TuningDataDir();   // /var/packages/Vidara/target/etc/orvodvb_t
// The live stream's segment directory: the only place a segmented stream may
// write into, and the only one emptied when it ends.
std::string LiveSegmentDir();  // /var/packages/Vidara/tmp/livestream

// Package programs.
std::string ScanProgram();       // target/bin/scan
std::string TuneProgram();       // target/bin/tune
std::string CvlcProgram();       // target/bin/cvlc
std::string GuideProgram();      // target/bin/orvodvbepg
std::string VideoIndexProgram(); // target/bin/orvovideoindex
std::string OrvoIndexProgram();  // /usr/orvo/bin/orvoindex

// The settings the web side saves (record, stream, scan, folder, lineup and
// guide settings) have a directory of their own, etc/settings, which the web
// server's user owns; the daemon's etc directory stays root's alone.  A root
// laid out before that directory existed keeps them in etc itself.
std::string SettingsDir();     // /var/packages/Vidara/etc/settings, else etc

// Files of the package's etc directory.
std::string SocketFile();        // dtv_socket_daemon
std::string ScheduleFile();      // dtv_schedule.json
std::string RepeatScheduleFile();// dtv_repeat_schedule.json
std::string ChannelsFile();      // channels.conf
std::string GuideDir();          // EPG
std::string RecordIndexFile();   // dtvrecord.idx
std::string VideoInfoFile();     // dtv_videoinfo.json
std::string ScanConfFile();      // scan.conf
std::string RecordConfFile();    // record.conf
std::string StreamConfFile();    // stream.conf
std::string FolderConfFile();    // folder.conf
std::string LineupConfFile();    // lineup.conf (the lineup server's switch, port, networks)
std::string MachineIdFile();     // /etc/machine-id (the lineup server's device id comes from it)
std::string GuideConfFile();     // guide.conf (the guide's language)

// Daemon files.
std::string LogFile();           // /var/log/orvodtv.log
std::string ScanLogFile();       // /var/log/orvodtvscan.log (the last scan, frequency by frequency)
std::string GuideLogFile();      // /var/log/orvodvbepg.log (the last guide update, per multiplex)
std::string RunDir();            // /var/run
std::string PidFile(const std::string& name); // /var/run/<name>.pid
std::string StreamSecretFile();  // /var/run/orvodtv_stream.secret (daemon to cvlc, 0600)
std::string SignalStatusFile();  // /var/run/orvodtv_signal.json (the tuner holder's signal figures)

// Temporary files.
std::string ScanProgressFile();  // /tmp/orvodtvscan.progress
std::string AppleLiveStreamFile(); // /tmp/applelivestream

// DVB frontend device node.
std::string DvbFrontend(int adapter, int frontend);

// Media indexer queues and their temporary siblings.
std::string SpoolDir();               // /var/spool
std::string IndexingQueue();          // /var/spool/orvo_indexing_queue
std::string IndexingQueueTmp();       // /var/spool/orvo_indexing_queue.tmp
std::string VideoMetadataQueue();     // /var/spool/orvo_video_metadata.queue
std::string VideoMetadataQueueTmp();  // /var/spool/orvo_video_metadata.queue.tmp

// Platform databases of our own platform layer.
std::string PlatformEtcDir();   // /etc/orvo
std::string SharesFile();       // /etc/orvo/shares.json
std::string PrivilegesFile();   // /etc/orvo/privileges.json

// The virtual DVB-T adapter and the media players of the package's programs.
std::string VirtualAdapterFile();   // /etc/orvo/virtual_dvb_t.json
std::string VirtualStreamCacheDir();// /var/cache/orvo/virtual_dvb_t
std::string PlayerConfFile();       // /etc/orvo/player.json
std::string DvbReceiverFile();      // /etc/orvo/dvb_receiver.json (tuner deadlines)

}  // namespace paths
