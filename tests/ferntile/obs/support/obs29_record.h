#pragma once
// What OBS Studio 29.0.2 (obs-websocket 5.1) sends for a recording, recorded
// from the real one (tests/ferntile/obs/real checks it still does): for each
// of start, pause, resume and stop, the answer to the request that does it,
// the RecordStateChanged events up to the one that settles it, and
// GetRecordStatus then. The fake OBS plays this table.

namespace fakeobs {

inline constexpr const char* OBS29_RECORD = R"({
  "start": {
    "answer": {
      "outputActive": true
    },
    "events": [
      {
        "outputActive": false,
        "outputPath": null,
        "outputState": "OBS_WEBSOCKET_OUTPUT_STARTING"
      },
      {
        "outputActive": true,
        "outputPath": "/home/streamer/Videos/2026-01-01 20-00-00.mkv",
        "outputState": "OBS_WEBSOCKET_OUTPUT_STARTED"
      }
    ],
    "status": {
      "outputActive": true,
      "outputBytes": 0,
      "outputDuration": 0,
      "outputPaused": false,
      "outputTimecode": "00:00:00.000"
    }
  },
  "pause": {
    "answer": {
      "outputPaused": true
    },
    "events": [
      {
        "outputActive": false,
        "outputPath": null,
        "outputState": "OBS_WEBSOCKET_OUTPUT_PAUSED"
      }
    ],
    "status": {
      "outputActive": true,
      "outputBytes": 0,
      "outputDuration": 0,
      "outputPaused": true,
      "outputTimecode": "00:00:00.000"
    }
  },
  "resume": {
    "answer": {
      "outputPaused": false
    },
    "events": [
      {
        "outputActive": true,
        "outputPath": null,
        "outputState": "OBS_WEBSOCKET_OUTPUT_RESUMED"
      }
    ],
    "status": {
      "outputActive": true,
      "outputBytes": 0,
      "outputDuration": 0,
      "outputPaused": false,
      "outputTimecode": "00:00:00.000"
    }
  },
  "stop": {
    "answer": {
      "outputActive": false
    },
    "events": [
      {
        "outputActive": false,
        "outputPath": null,
        "outputState": "OBS_WEBSOCKET_OUTPUT_STOPPING"
      },
      {
        "outputActive": false,
        "outputPath": "/home/streamer/Videos/2026-01-01 20-00-00.mkv",
        "outputState": "OBS_WEBSOCKET_OUTPUT_STOPPED"
      }
    ],
    "status": {
      "outputActive": false,
      "outputBytes": 0,
      "outputDuration": 0,
      "outputPaused": false,
      "outputTimecode": "00:00:00.000"
    }
  }
})";

}  // namespace fakeobs
