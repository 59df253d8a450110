/* Drives libSpeakerLens through its C interface as a client would.
 *
 * Without arguments, on a machine without Accessibility trust: options it must refuse, a run whose
 * snapshots it prints as they come, a second start that must be ignored, a restart, and destroying
 * a running reader.
 *
 * With arguments <start-options JSON> <count>, on the machine the scenario file describes: starts
 * one reader, prints its first <count> snapshots one per line as they come, checks their sequence
 * numbers, and destroys the reader.
 *
 * Exits 0 when every check held, 1 otherwise. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "SpeakerLens/SpeakerLens.h"

static const char* const kOptions =
    "{\"recordingSessionId\":\"session/1\",\"readerInstanceId\":\"reader-1\","
    "\"enabledTargets\":[{\"adapter\":\"zoom\",\"sourceBundleId\":\"us.zoom.xos\","
    "\"engineBundleId\":\"us.zoom.xos\",\"acceptedEngineVersions\":[\"6.4.0\"]}]}";

struct Run {
  const char* name;
  int snapshots;
  long lastSequence;
  double lastObserved;
};

static pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gDelivered = PTHREAD_COND_INITIALIZER;
static int gFailures = 0;
static double gStartedAt = 0;

static void fail(const char* what, const char* json) {
  fprintf(stderr, "FAILED: %s%s%s\n", what, json ? ": " : "", json ? json : "");
  ++gFailures;
}

/* The number after `"key":` in `json`, or -1. */
static double member(const char* json, const char* key) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char* found = strstr(json, pattern);
  return found ? strtod(found + strlen(pattern), NULL) : -1;
}

static void onSnapshot(void* context, const char* json) {
  pthread_mutex_lock(&gMutex);
  struct Run* run = context;
  printf("%s %s\n", run ? run->name : "(null)", json);
  fflush(stdout);
  if (run == NULL || run->name[0] != 'r') {
    fail("a snapshot for a start that should have started nothing", json);
  } else {
    long sequence = (long)member(json, "sequence");
    double observed = member(json, "observedAtMonotonicMs");
    if (sequence != run->lastSequence + 1) fail("sequence out of order", json);
    if (observed < gStartedAt || observed < run->lastObserved ||
        observed > sablewick_meeting_speaker_sample_monotonic_clock_ms()) {
      fail("observedAtMonotonicMs outside the clock's readings", json);
    }
    if (!strstr(json, "\"recordingSessionId\":\"session\\/1\"")) fail("unescaped solidus", json);
    if (!strstr(json, "\"adapter\":\"zoom\"") || !strstr(json, "\"blindReason\":")) {
      fail("unexpected header or blind reason", json);
    }
    if (strstr(json, "rosterIncomplete")) fail("rosterIncomplete written while false", json);
    run->lastSequence = sequence;
    run->lastObserved = observed;
    ++run->snapshots;
  }
  pthread_cond_broadcast(&gDelivered);
  pthread_mutex_unlock(&gMutex);
}

/* Waits until `run` has `count` snapshots; gives up after ten seconds. */
static void waitFor(struct Run* run, int count) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  pthread_mutex_lock(&gMutex);
  while (run->snapshots < count) {
    if (pthread_cond_timedwait(&gDelivered, &gMutex, &deadline) == ETIMEDOUT) {
      fail("no snapshot within ten seconds", run->name);
      break;
    }
  }
  pthread_mutex_unlock(&gMutex);
}

static int gWanted = 0;

static void onScenarioSnapshot(void* context, const char* json) {
  pthread_mutex_lock(&gMutex);
  struct Run* run = context;
  if (run->snapshots < gWanted) {
    printf("%s\n", json);
    fflush(stdout);
    if ((long)member(json, "sequence") != run->lastSequence + 1) fail("sequence out of order", json);
    run->lastSequence = (long)member(json, "sequence");
    ++run->snapshots;
  }
  pthread_cond_broadcast(&gDelivered);
  pthread_mutex_unlock(&gMutex);
}

static int runScenario(const char* options, int count) {
  struct Run run = {"scenario", 0, 0, 0};
  gWanted = count;
  void* reader = sablewick_meeting_speaker_create();
  sablewick_meeting_speaker_start(reader, options, &run, onScenarioSnapshot);
  waitFor(&run, count);
  sablewick_meeting_speaker_destroy(reader);
  return gFailures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3) return runScenario(argv[1], atoi(argv[2]));

  double first = sablewick_meeting_speaker_sample_monotonic_clock_ms();
  double second = sablewick_meeting_speaker_sample_monotonic_clock_ms();
  if (!(first > 0) || second < first) fail("clock readings decrease", NULL);
  gStartedAt = first;

  struct Run refused = {"refused", 0, 0, 0};
  struct Run run = {"run", 0, 0, 0};
  struct Run ignored = {"ignored", 0, 0, 0};
  struct Run restart = {"restart", 0, 0, 0};

  void* reader = sablewick_meeting_speaker_create();
  if (reader == NULL) {
    fail("create returned null", NULL);
    return 1;
  }
  sablewick_meeting_speaker_start(reader, NULL, &refused, onSnapshot);
  sablewick_meeting_speaker_start(reader, "", &refused, onSnapshot);
  sablewick_meeting_speaker_start(reader, "{}", &refused, onSnapshot);
  sablewick_meeting_speaker_start(
      reader,
      "{\"recordingSessionId\":\"s\",\"readerInstanceId\":\"r\",\"enabledTargets\":["
      "{\"adapter\":\"webex\",\"sourceBundleId\":\"a\",\"engineBundleId\":\"a\","
      "\"acceptedEngineVersions\":[]}]}",
      &refused, onSnapshot);
  /* Stopping a reader that never started only returns. */
  sablewick_meeting_speaker_stop(reader);

  sablewick_meeting_speaker_start(reader, kOptions, &run, onSnapshot);
  waitFor(&run, 1);
  sablewick_meeting_speaker_start(reader, kOptions, &ignored, onSnapshot);
  waitFor(&run, 3);
  sablewick_meeting_speaker_stop(reader);

  pthread_mutex_lock(&gMutex);
  int afterStop = run.snapshots;
  pthread_mutex_unlock(&gMutex);

  /* A fresh run numbers its snapshots from 1 again. */
  sablewick_meeting_speaker_start(reader, kOptions, &restart, onSnapshot);
  waitFor(&restart, 2);
  sablewick_meeting_speaker_destroy(reader);

  pthread_mutex_lock(&gMutex);
  if (run.snapshots != afterStop) fail("a snapshot after stop returned", NULL);
  if (ignored.snapshots != 0 || refused.snapshots != 0) fail("snapshots for another start", NULL);
  pthread_mutex_unlock(&gMutex);
  return gFailures == 0 ? 0 : 1;
}
