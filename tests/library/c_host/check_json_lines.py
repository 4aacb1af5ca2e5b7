#!/usr/bin/env python3
"""Runs one C host scenario and reads what it records with Python's json module,
a reader independent of the library's writer.

Every line of the host's output that starts with "{" is one record of the
harness: an answer {"call":..., "code":..., "text":...} or an event
{"event":..., "code":..., "text":...}. Each must be UTF-8 and parse with
exactly those keys in that order. A successful answer or event text that
starts with "{" or "[" must parse too, with the keys of the objects the library
writes in their stated order (events with "eventType" last, the message form,
the store reply, the connected-peers map), no key twice, and nothing else.

Usage: check_json_lines.py HOST SCENARIO
The host's output is passed through; the exit code is the host's, or 1 when a
line failed the check.
"""
import json
import subprocess
import sys

RECORDS = (["call", "code", "text"], ["event", "code", "text"])
EVENT_MESSAGE = ["payload", "contentTopic", "version", "timestamp", "ephemeral", "meta", "proof"]
STORE_MESSAGE = ["payload", "contentTopic", "meta", "version", "timestamp", "ephemeral", "proof"]
EVENTS = {
    "message": ["pubsubTopic", "messageHash", "ravoMessage", "eventType"],
    "relay_topic_health_change": ["pubsubTopic", "topicHealth", "eventType"],
    "connection_change": ["peerId", "peerEvent", "eventType"],
    "ravo_not_responding": ["eventType"],
}
STORE_REPLY = ["requestId", "statusCode", "statusDesc", "messages", "paginationCursor"]
STORE_ENTRY = ["messageHash", "message", "pubsubTopic"]
PEER_INFO = ["protocols", "addresses"]


class Problem(Exception):
    pass


class Obj:
    """A JSON object with its members in the order written."""

    def __init__(self, pairs):
        self.keys = [k for k, _ in pairs]
        if len(set(self.keys)) != len(self.keys):
            raise Problem("a key appears twice: %s" % self.keys)
        self.values = dict(pairs)


def parse(text):
    try:
        return json.loads(text, object_pairs_hook=Obj)
    except json.JSONDecodeError as e:
        raise Problem("does not parse: %s" % e)


def keys_are(obj, order, what):
    if not isinstance(obj, Obj):
        raise Problem("%s is not an object" % what)
    if obj.keys != order:
        raise Problem("%s has the keys %s, wanted %s" % (what, obj.keys, order))


def check_event(obj):
    kind = obj.values["eventType"]
    if kind not in EVENTS:
        raise Problem("unknown eventType %r" % kind)
    keys_are(obj, EVENTS[kind], kind + " event")
    if kind == "message":
        keys_are(obj.values["ravoMessage"], EVENT_MESSAGE, "ravoMessage")


def check_store_reply(obj):
    keys_are(obj, STORE_REPLY, "store reply")
    for entry in obj.values["messages"]:
        keys_are(entry, STORE_ENTRY, "store reply entry")
        if entry.values["message"] is not None:
            keys_are(entry.values["message"], STORE_MESSAGE, "stored message")


def check_text(text):
    value = parse(text)
    if isinstance(value, Obj) and "eventType" in value.keys:
        check_event(value)
    elif isinstance(value, Obj) and "requestId" in value.keys:
        check_store_reply(value)
    elif isinstance(value, Obj):
        # the connected-peers map: peer id -> {"protocols", "addresses"}
        for peer in value.keys:
            keys_are(value.values[peer], PEER_INFO, "peer " + peer)


def check_line(raw):
    try:
        line = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Problem("not UTF-8: %s" % e)
    record = parse(line)
    keys_are(record, RECORDS[0] if isinstance(record, Obj) and "call" in record.keys
             else RECORDS[1], "record")
    text = record.values["text"]
    if record.values["code"] == 0 and isinstance(text, str) and text[:1] in ("{", "["):
        check_text(text)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    host = subprocess.run(argv, stdout=subprocess.PIPE)
    sys.stdout.buffer.write(host.stdout)
    bad = 0
    for number, raw in enumerate(host.stdout.split(b"\n"), 1):
        if not raw.startswith(b"{"):
            continue
        try:
            check_line(raw)
        except Problem as e:
            bad += 1
            print("JSON CHECK FAILED, line %d: %s\n  %s" % (number, e, raw[:300]))
    if bad:
        print("json check: %d bad lines" % bad)
        return 1
    return host.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
