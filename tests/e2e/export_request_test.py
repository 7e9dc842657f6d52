"""Montage export requests read by the real program on both roads: every case is JSON text (key
order, repeated keys and how a number is written survive only as text), sent as an ffmpeg_export
call over the headless bridge, and read by the snapshot path's readers through a small driver
(tests/media/export_reader.cpp) that parses it with the program's body parser. A faulty request
answers its first fault on both; a good one reaches the export, which answers that it is not
built yet. Records that must read alike are compared on the snapshot path.

usage: export_request_test.py PROGRAM READER"""
import json
import os
import random
import subprocess
import sys
import unittest

import harness
from harness import Base, Headless

READER = None
# A request that reads and passes the check reaches the export, which, with no storage root in
# this home, starts nothing.
NOT_BUILT = "storage root not set"

SPEC7 = ('{"w": 1920, "h": 1080, "fps": 25, "total": 12.5, "codec": "h264", "quality": 20, '
         '"name": "cut.mp4"}')
CLIP13 = ('"path": "/media/a.mp4", "kind": "video", "in": 0, "out": 2, "at": 0, "speed": 1, '
          '"volume": 1, "muted": false, "fade_in": 0, "fade_out": 0, "x": 0, "y": 0, "scale": 1')


def clip(*members):
    """A clip object of the thirteen required keys and the members given as text."""
    return "{" + ", ".join((CLIP13,) + members) + "}"


def call_body(spec=SPEC7, clips="[]", adjust=None, job='"j"'):
    parts = [f'"job": {job}'] if job is not None else []
    if spec is not None:
        parts.append(f'"spec": {spec}')
    if clips is not None:
        parts.append(f'"clips": {clips}')
    if adjust is not None:
        parts.append(f'"adjust": {adjust}')
    return "{" + ", ".join(parts) + "}"


def in_clip(member):
    return call_body(clips="[" + clip(member) + "]")


# Where a record's text stands in an ffmpeg_export call, and the argument its refusal names.
PLACES = {
    "spec": ("spec", lambda t: call_body(spec=t)),
    "clip": ("clips", lambda t: call_body(clips=f"[{t}]")),
    "clips": ("clips", lambda t: call_body(clips=t)),
    "kf": ("clips", lambda t: in_clip('"kf": ' + t)),
    "track": ("clips", lambda t: in_clip('"kf": {"x": ' + t + "}")),
    "gen": ("clips", lambda t: in_clip('"gen": ' + t)),
    "seq": ("clips", lambda t: in_clip('"seq": ' + t)),
    "trkmat": ("clips", lambda t: in_clip('"trkmat": ' + t)),
    "img": ("clips", lambda t: in_clip('"imgs": [' + t + "]")),
    "fxseg": ("clips", lambda t: in_clip('"fx_segs": [' + t + "]")),
    "matteseg": ("clips", lambda t: in_clip('"matte_segs": [' + t + "]")),
    "adjust": ("adjust", lambda t: call_body(adjust=f"[{t}]")),
    "adjust_list": ("adjust", lambda t: call_body(adjust=t)),
}


class Same:
    """The text reads as the record `other` reads (snapshot path); both reach the export."""

    def __init__(self, other):
        self.other = other


OK = None


def J(value):
    return json.dumps(value, ensure_ascii=False)


# ---- Fixtures: every member written out, in declaration order, by Python's json module ------

FULL_SPEC = {
    "w": 1920, "h": 1080, "fps": 25.0, "total": 12.5, "codec": "h264", "alpha": False,
    "quality": 20, "bitrate": None, "hw": None, "name": "cut.mp4", "bg": "", "background": False,
    "profile": "", "depth": 0, "gop": 0, "rate_mode": "", "maxrate": None, "smart": True,
    "fix": False, "out_w": 0, "out_h": 0, "audio_kbps": 0, "timecode": "", "out_fps": 0.0,
    "out_fit": "", "audio_codec": "", "audio_hz": 0, "audio_ch": 0, "loudness": 0.0, "loud": None,
    "color_tags": "", "gif_fps": 0.0, "gif_width": 0, "gif_loop": True,
}
RICH_SPEC = {
    "w": 1280, "h": 720, "fps": 29.97, "total": 61.25, "codec": "ProRes", "alpha": True,
    "quality": 18, "bitrate": 8000, "hw": " h264_nvenc ", "name": "Ролик «финал».mov",
    "bg": "#102030", "background": True, "profile": " HQ ", "depth": 10, "gop": 48,
    "rate_mode": "vbr2", "maxrate": 12000, "smart": False, "fix": True, "out_w": 1001, "out_h": 1,
    "audio_kbps": 320, "timecode": "01:00:00;00", "out_fps": 23.976, "out_fit": "fill",
    "audio_codec": "pcm24", "audio_hz": 48000, "audio_ch": 2, "loudness": -14.5,
    "loud": {"i": -20.25, "tp": -1.5, "lra": 7.0, "thresh": -30.5, "offset": 0.25},
    "color_tags": "709full", "gif_fps": 12.5, "gif_width": 480, "gif_loop": False,
}
FULL_CLIP = {
    "path": "/media/a.mp4", "kind": "video", "in": 0.0, "out": 2.0, "at": 0.0, "speed": 1.0,
    "ramp": [], "volume": 1.0, "muted": False, "fade_in": 0.0, "fade_out": 0.0, "lin_in": 0.0,
    "lin_out": 0.0, "x": 0.0, "y": 0.0, "scale": 1.0, "scale_y": None, "rot": 0.0,
    "flip_h": False, "draft": False, "flip_v": False, "blend": None, "opacity": 1.0, "fx": "",
    "afx": "", "fx_pre": "", "room": 0, "src_room": 0, "src_ss": 0, "matte": None, "imgs": [],
    "freeze": False, "reverse": False, "remap": [], "remap_fps": 0.0, "fblend": False,
    "gen": None, "still": False, "seq": None, "kf": None, "fx_segs": [], "matte_segs": [],
    "trkmat": None, "matte_only": False, "untagged": False, "src_pass": False, "src_w": 0,
    "src_h": 0,
}
RICH_CLIP = {
    "path": "/media/Съёмка 2/a b.mov", "kind": "video", "in": 1.5, "out": 9.25, "at": 3.0,
    "speed": 1.25, "ramp": [[0, 0], [1, 2], [3, 3]], "volume": 0.5, "muted": False,
    "fade_in": 0.5, "fade_out": 0.75, "lin_in": 0.1, "lin_out": 0.2, "x": -12.5, "y": 40.0,
    "scale": 0.8, "scale_y": 1.2, "rot": 90.0, "flip_h": True, "draft": True, "flip_v": True,
    "blend": "multiply", "opacity": 0.75, "fx": "eq=brightness=0.05,", "afx": "volume=0.5",
    "fx_pre": "[lut]haldclut,", "room": 10, "src_room": 4, "src_ss": 2, "matte": "/m/matte.png",
    "imgs": [{"label": "lut", "path": "/m/lut.png", "clut": True, "atlas": False, "seq_fps": 0.0,
              "seq_start": 0},
             {"label": "grain", "path": "/m/g_%04d.png", "clut": False, "atlas": True,
              "seq_fps": 24.0, "seq_start": 7}],
    "freeze": True, "reverse": True, "remap": [[0, 1, 0, 2], [1, 2, 2, 1]], "remap_fps": 30.0,
    "fblend": True, "gen": {"type": "solid", "color": "##a1B2c3"}, "still": True,
    "seq": {"dir": "/m/seq", "pattern": "f_%04d.png", "start": 1, "fps": 24.0},
    "kf": {"x": [[0, 0], [2, 100]], "y": [], "scale": [[0, 1], [1, 2]], "scaleY": [[0, 1]],
           "rot": [[0, 45]], "opacity": [[0, 0], [1, 1]], "volume": [[0, 1], [5, 0.5]]},
    "fx_segs": [{"from": 0, "to": 1, "fx_pre": "", "fx": "hue=h=90,"},
                {"from": 1, "to": 4, "fx_pre": "negate,", "fx": ""}],
    "matte_segs": [{"from": 0, "to": 1, "path": "/m/a.png"}, {"from": 1, "to": 2, "path": ""}],
    "trkmat": {"src": 0, "filter": "alphaextract"}, "matte_only": True, "untagged": True,
    "src_pass": True, "src_w": 1920, "src_h": 1080,
}
FULL_ADJUST = {"after": 0, "at": 0.0, "dur": 1.5, "fx": "", "matte": None, "matte_segs": [],
               "imgs": [], "only": [], "before": 0}
RICH_ADJUST = {"after": 2, "at": 1.5, "dur": 3.0, "fx": "[grain]overlay,",
               "matte": "/m/adj.png", "matte_segs": [{"from": 0, "to": 2, "path": "/m/a.png"}],
               "imgs": [{"label": "grain", "path": "/m/grain.png", "clut": False, "atlas": False,
                         "seq_fps": 0.0, "seq_start": 0}],
               "only": [0, 3], "before": 1}


def positional(value):
    """The same value with every record (a dict, in declaration order) written as an array; the
    keyframe tracks' points and the number tuples are arrays already."""
    if isinstance(value, dict):
        return [positional(v) for v in value.values()]
    if isinstance(value, list):
        return [positional(v) for v in value]
    return value


def with_member(record, key, value):
    out = dict(record)
    out[key] = value
    return out


# ---- The tables: (reader, text, expected) ---------------------------------------------------

U32_TYPE = "invalid type: floating point `20.0`, expected u32"
SPEC_CASES = [
    # Only the seven required members: every other one at its default.
    ("spec", SPEC7, Same(J(FULL_SPEC))),
    ("spec", '{"name": "cut.mp4", "quality": 20, "codec": "h264", "total": 12.5, "fps": 25, '
             '"h": 1080, "w": 1920}', Same(SPEC7)),
    ("spec", SPEC7.replace('"fps": 25', '"fps": 25.0'), Same(SPEC7)),
    ("spec", SPEC7.replace('"quality": 20', '"quality": 20.0'), U32_TYPE),
    ("spec", SPEC7.replace('"quality": 20', '"quality": 2e1'),
     "invalid type: floating point `20.0`, expected u32"),
    ("spec", SPEC7.replace('"w": 1920', '"w": -1'), "invalid value: integer `-1`, expected u32"),
    ("spec", SPEC7.replace('"w": 1920', '"w": 4294967296'),
     "invalid value: integer `4294967296`, expected u32"),
    ("spec", SPEC7.replace('"w": 1920', '"w": 4294967295'), OK),
    ("spec", SPEC7.replace('"w": 1920', '"w": 18446744073709551616'),
     "invalid type: floating point `18446744073709551616.0`, expected u32"),
    ("spec", SPEC7.replace('"w": 1920', '"w": 0'), OK),  # types only: a zero canvas reads
    ("spec", SPEC7[:-1] + ', "loudness": 3}', OK),
    ("spec", SPEC7[:-1] + ', "bitrate": null, "loud": null, "maxrate": null, "hw": null}',
     Same(SPEC7)),
    ("spec", SPEC7[:-1] + ', "bitrate": 20.0}', U32_TYPE),
    ("spec", SPEC7.replace('"name": "cut.mp4"', '"name": null'),
     "invalid type: null, expected a string"),
    ("spec", SPEC7[:-1] + ', "bg": null}', "invalid type: null, expected a string"),
    ("spec", SPEC7[:-1] + ', "hw": 5}', "invalid type: integer `5`, expected a string"),
    ("spec", SPEC7[:-1] + ', "smart": 0}', "invalid type: integer `0`, expected a boolean"),
    ("spec", '{"h": 1080, "fps": 25, "total": 12.5, "codec": "h264", "quality": 20}',
     "missing field `w`"),
    ("spec", SPEC7.replace('"codec": "h264"', '"codec": "h265"')[:-1] + ', "codec": "vp9"}',
     Same(SPEC7.replace('"codec": "h264"', '"codec": "vp9"'))),
    # Both `w` and `fps` wrong, in either order of the text: `fps` sorts first.
    ("spec", SPEC7.replace('"w": 1920', '"w": "wide"').replace('"fps": 25', '"fps": "pal"'),
     'invalid type: string "pal", expected f64'),
    ("spec", '{"fps": "pal", "w": "wide", "h": 1080, "total": 12.5, "codec": "h264", '
             '"quality": 20, "name": "cut.mp4"}', 'invalid type: string "pal", expected f64'),
    # A bad value is reported before a missing member.
    ("spec", '{"w": 1920, "fps": true}', "invalid type: boolean `true`, expected f64"),
    ("spec", SPEC7[:-1] + ', "Name": 5, "zz": {"a": [null]}, "no_video": true, "scaleY": [1]}',
     Same(SPEC7)),
    ("spec", SPEC7[:-1] + ', "smart": false, "gif_loop": false}',
     Same(J(with_member(with_member(FULL_SPEC, "smart", False), "gif_loop", False)))),
    ("spec", J(RICH_SPEC), Same(J(positional(RICH_SPEC)))),
    ("spec", J(FULL_SPEC), Same(J(positional(FULL_SPEC)))),
    ("spec", '[1920, 1080, 25, 12.5, "h264", false, 20, null, null, "cut.mp4"]', Same(SPEC7)),
    ("spec", '[1920, 1080, 25, 12.5, "h264", false, 20, null, null]',
     "invalid length 9, expected struct ExportSpec with 34 elements"),
    ("spec", '[1920, 1080, 25, 12.5, "h264"]',
     "invalid length 6, expected struct ExportSpec with 34 elements"),
    ("spec", J(positional(FULL_SPEC) + [0]),
     "invalid length 35, expected fewer elements in array"),
    ("spec", J(with_member(RICH_SPEC, "loud", {"i": 1, "tp": 2, "lra": 3, "thresh": 4})),
     "missing field `offset`"),
    ("spec", J(with_member(RICH_SPEC, "loud", [1, 2, 3, 4])),
     "invalid length 4, expected struct LoudStats with 5 elements"),
    ("spec", J(with_member(RICH_SPEC, "loud", [1, 2, 3, 4, 5, 6])),
     "invalid length 6, expected fewer elements in array"),
    ("spec", J(with_member(RICH_SPEC, "loud", "measured")),
     'invalid type: string "measured", expected struct LoudStats'),
    ("spec", J(with_member(RICH_SPEC, "loud", [-20.25, -1.5, 7, -30.5, 0.25])), Same(J(RICH_SPEC))),
    ("spec", "null", "invalid type: null, expected struct ExportSpec"),
    ("spec", "12", "invalid type: integer `12`, expected struct ExportSpec"),
    ("spec", '"h264"', 'invalid type: string "h264", expected struct ExportSpec'),
]

CLIP_CASES = [
    ("clip", clip(), Same(J(FULL_CLIP))),
    ("clip", clip('"scale_y": null', '"blend": null', '"gen": null', '"matte": null',
                  '"seq": null', '"kf": null', '"trkmat": null'), Same(clip())),
    ("clip", J({k: v for k, v in FULL_CLIP.items() if k not in ("kind", "x")}),
     "missing field `kind`"),
    ("clip", J(with_member({k: v for k, v in FULL_CLIP.items() if k != "path"}, "in", "start")),
     'invalid type: string "start", expected f64'),
    ("clip", clip().replace('"at": 0', '"at": "late"').replace('"x": 0', '"x": "left"'),
     'invalid type: string "late", expected f64'),
    ("clip", '{"x": "left", ' + clip().replace('"at": 0', '"at": "late"').replace('"x": 0, ', "")[1:],
     'invalid type: string "late", expected f64'),
    ("clip", clip().replace('"in": 0', '"in": 3'), Same(clip().replace('"in": 0', '"in": 3.0'))),
    ("clip", clip('"room": 2.0'), "invalid type: floating point `2.0`, expected u32"),
    ("clip", clip('"room": -1'), "invalid value: integer `-1`, expected u32"),
    ("clip", clip('"src_w": 4294967296'), "invalid value: integer `4294967296`, expected u32"),
    ("clip", clip('"src_w": 4294967295'), OK),
    ("clip", clip().replace('"muted": false', '"muted": 1'),
     "invalid type: integer `1`, expected a boolean"),
    ("clip", clip('"rot": null'), "invalid type: null, expected f64"),
    ("clip", clip('"fx": null'), "invalid type: null, expected a string"),
    ("clip", clip('"ramp": null'), "invalid type: null, expected a sequence"),
    ("clip", clip('"scaleY": 2'), Same(clip())),
    ("clip", clip('"label": {"a": 1}', '"extra": [1, 2]', '"nothing": null'), Same(clip())),
    ("clip", clip('"ramp": []'), Same(clip())),
    ("clip", clip('"ramp": [[0, 0], [1, 2, 3]]'),
     "invalid length 3, expected fewer elements in array"),
    ("clip", clip('"ramp": [[0, 0], [1]]'), "invalid length 1, expected an array of length 2"),
    ("clip", clip('"remap": [[0, 1, 2]]'), "invalid length 3, expected an array of length 4"),
    ("clip", clip('"remap": [[0, 1, 2, "x"]]'), 'invalid type: string "x", expected f64'),
    ("clip", clip('"fx": "eq=gamma=1.1,"', '"fx": "hue=h=90,"'), Same(clip('"fx": "hue=h=90,"'))),
    ("clip", J(RICH_CLIP), Same(J(positional(RICH_CLIP)))),
    ("clip", J(FULL_CLIP), Same(J(positional(FULL_CLIP)))),
    ("clip", J(positional(FULL_CLIP)[:38] + [None]), Same(J(FULL_CLIP))),
    ("clip", J(positional(FULL_CLIP)[:38]),
     "invalid length 38, expected struct ExportClip with 48 elements"),
    ("clip", J(positional(FULL_CLIP) + [None]),
     "invalid length 49, expected fewer elements in array"),
    # Sub-records as arrays inside a keyed clip, and the other way round.
    ("clip", J({**RICH_CLIP, **{k: positional(RICH_CLIP[k]) for k in ("gen", "seq", "kf")}}),
     Same(J(RICH_CLIP))),
]

SUB_CASES = [
    ("trkmat", '{"src": 2, "filter": "alphaextract"}', Same('[2, "alphaextract"]')),
    ("trkmat", "[2]", "invalid length 1, expected struct TrkMat with 2 elements"),
    ("trkmat", '[2, "alphaextract", 3]', "invalid length 3, expected fewer elements in array"),
    ("trkmat", '{"filter": "alphaextract"}', "missing field `src`"),
    ("trkmat", '{"src": -1, "filter": "alphaextract"}',
     "invalid value: integer `-1`, expected usize"),
    ("trkmat", '{"src": 1.0, "filter": "alphaextract"}',
     "invalid type: floating point `1.0`, expected usize"),
    ("trkmat", '{"src": "two", "filter": 5}', "invalid type: integer `5`, expected a string"),
    ("trkmat", '{"src": 18446744073709551615, "filter": "null"}', OK),
    ("trkmat", "null", OK),
    ("trkmat", "true", "invalid type: boolean `true`, expected struct TrkMat"),
    ("gen", '{"type": "text"}', "missing field `color`"),
    ("gen", "{}", "missing field `type`"),
    ("gen", '{"color": "#fff", "type": "solid"}', Same('["solid", "#fff"]')),
    ("gen", '["solid"]', "invalid length 1, expected struct GenSpec with 2 elements"),
    ("seq", '{"dir": "/s", "pattern": "f_%04d.png", "start": 1, "fps": 25}',
     Same('["/s", "f_%04d.png", 1, 25.0]')),
    ("seq", '{"dir": "/s", "pattern": "f_%04d.png", "start": 1, "fps": "25"}',
     'invalid type: string "25", expected f64'),
    ("seq", '{"dir": "/s", "pattern": "p", "start": 4294967296, "fps": 0}',
     "invalid value: integer `4294967296`, expected u32"),
    ("seq", '{"dir": "/s", "pattern": "p", "start": 4294967295, "fps": 0}', OK),
    ("seq", '["/s", "p", 1]', "invalid length 3, expected struct SeqSpec with 4 elements"),
    ("seq", '{"pattern": "p", "start": 1, "fps": 0}', "missing field `dir`"),
    ("kf", "{}", Same("[]")),
    ("kf", "[]", Same('{"x": [], "y": [], "scale": [], "scaleY": [], "rot": [], "opacity": [], '
                      '"volume": []}')),
    ("kf", "[[[0, 1], [1, 2]]]", Same('{"x": [[0, 1], [1, 2]]}')),
    ("kf", "[[], [], [], [[0, 1], [1, 2]]]", Same('{"scaleY": [[0, 1], [1, 2]]}')),
    ("kf", "[[], [], [], [], [], [], [[0, 1]]]", Same('{"volume": [[0, 1]]}')),
    ("kf", "[[], [], [], [], [], [], [], []]",
     "invalid length 8, expected fewer elements in array"),
    ("kf", "null", OK),
    ("kf", '{"x": null}', "invalid type: null, expected a sequence"),
    ("kf", '{"scale_y": [[0, 1], [1, 2]]}', Same("{}")),
    ("kf", '"x"', 'invalid type: string "x", expected struct KeyTracks'),
    ("track", "[[0, 1, 2]]", "invalid length 3, expected fewer elements in array"),
    ("track", "[[0]]", "invalid length 1, expected an array of length 2"),
    ("track", '[{"time": 0, "value": 1}]', "invalid type: map, expected an array of length 2"),
    ("track", '[[0, "one"]]', 'invalid type: string "one", expected f64'),
    ("track", "[[0, 1], [2, 10]]", OK),
]

ADJUST_CASES = [
    ("adjust_list", "[]", OK),
    ("adjust_list", '{"after": 0, "at": 0, "dur": 1.5, "fx": ""}',
     "invalid type: map, expected a sequence"),
    ("adjust", '[0, 0, 1.5, ""]', Same(J(FULL_ADJUST))),
    ("adjust", '{"after": 0, "at": 0, "dur": 1.5, "fx": ""}', Same('[0, 0, 1.5, ""]')),
    ("adjust", '[0, 0, 1.5]', "invalid length 3, expected struct ExportAdjust with 9 elements"),
    ("adjust", J(positional(FULL_ADJUST) + [0]),
     "invalid length 10, expected fewer elements in array"),
    ("adjust", J(RICH_ADJUST), Same(J(positional(RICH_ADJUST)))),
    ("adjust", '{"after": 2.0, "at": 0, "dur": 1, "fx": ""}',
     "invalid type: floating point `2.0`, expected usize"),
    ("adjust", '{"after": -2, "at": 0, "dur": 1, "fx": ""}',
     "invalid value: integer `-2`, expected usize"),
    ("adjust", '{"after": 0, "at": 2, "dur": 1, "fx": ""}',
     Same('{"after": 0, "at": 2.0, "dur": 1, "fx": ""}')),
    ("adjust", '{"after": 0, "at": 0, "dur": 1, "fx": "", "matte": null}',
     Same('{"after": 0, "at": 0, "dur": 1, "fx": ""}')),
    ("adjust", '{"after": 0, "at": 0, "dur": 1, "fx": "", "imgs": null}',
     "invalid type: null, expected a sequence"),
    ("adjust", '{"after": 0, "at": 0, "dur": 1, "fx": "", "matte_segs": null}',
     "invalid type: null, expected a sequence"),
    ("adjust", '{"after": 0, "at": 0, "dur": 1, "fx": "", "only": null}',
     "invalid type: null, expected a sequence"),
    ("adjust", '{"after": 0, "at": 0, "dur": 1, "fx": "", "only": [1, -1]}',
     "invalid value: integer `-1`, expected usize"),
    ("adjust", '{"after": 0, "at": 0, "dur": 1, "fx": "", "label": 5}',
     Same('{"after": 0, "at": 0, "dur": 1, "fx": ""}')),
    ("adjust", '{"After": 0, "at": 0, "dur": 1, "fx": ""}', "missing field `after`"),
    ("adjust", '{"after": 0, "dur": 1}', "missing field `at`"),
    ("adjust", '{"after": 0, "at": 0, "dur": 1, "fx": "", "dur": 2}',
     Same('{"after": 0, "at": 0, "dur": 2, "fx": ""}')),
    ("adjust", "null", "invalid type: null, expected struct ExportAdjust"),
    ("adjust", "7", "invalid type: integer `7`, expected struct ExportAdjust"),
    ("fxseg", '[1, 2, "eq=gamma=1.1,"]', Same('{"from": 1, "to": 2, "fx_pre": "eq=gamma=1.1,"}')),
    ("fxseg", '[1]', "invalid length 1, expected struct FxSeg with 4 elements"),
    ("img", '{"label": "lut", "path": "/l.png", "seq_start": 4294967296}',
     "invalid value: integer `4294967296`, expected u32"),
    ("img", '{"label": "lut", "path": "/l.png", "seq_start": -1}',
     "invalid value: integer `-1`, expected u32"),
    ("img", '{"label": "lut", "path": "/l.png", "seq_fps": null}',
     "invalid type: null, expected f64"),
    ("img", '{"label": "lut", "path": "/l.png", "clut": 1}',
     "invalid type: integer `1`, expected a boolean"),
    ("img", '["lut", "/l.png"]', Same('{"path": "/l.png", "label": "lut"}')),
    ("img", '["lut"]', "invalid length 1, expected struct FxImage with 6 elements"),
    ("matteseg", "[1, 2]", "invalid length 2, expected struct MatteSeg with 3 elements"),
    ("matteseg", '[1, 2, "/m.png"]', Same('{"to": 2, "path": "/m.png", "from": 1}')),
    ("matteseg", '{"from": 1, "to": 2}', "missing field `path`"),
]

LIST_CASES = [
    ("clips", "{}", "invalid type: map, expected a sequence"),
    ("clips", "[]", OK),
    ("clips", f"[{clip()}, null]", "invalid type: null, expected struct ExportClip"),
    ("clips", f"[5, {clip()}]", "invalid type: integer `5`, expected struct ExportClip"),
    ("clips", "null", "invalid type: null, expected a sequence"),
    # The first failing clip's error, whichever it is; nothing says which.
    ("clips", "[" + clip() + ", " + clip('"rot": true') + ", {}]",
     "invalid type: boolean `true`, expected f64"),
]


class Reader:
    """The driver of the snapshot path's readers."""

    def __init__(self):
        self.proc = subprocess.Popen([READER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, encoding="utf-8")

    def ask(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the reader ended")
        return json.loads(line)

    def read(self, reader, text):
        got = self.ask({"read": reader, "text": text})
        return got.get("err")

    def command(self, text):
        """The answer the command path gives these call arguments, short of the export."""
        got = self.ask({"command": text})
        return got.get("err")

    def same(self, reader, texts):
        return self.ask({"same": reader, "texts": texts})

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


class ExportRequests(Base, harness.Calls):
    call_timeout = 300

    @classmethod
    def setUpClass(cls):
        cls.reader = Reader()

    @classmethod
    def tearDownClass(cls):
        cls.reader.close()

    def setUp(self):
        super().setUp()
        self.app = Headless(self.env)

    def tearDown(self):
        self.app.stop()
        super().tearDown()

    def export(self, text):
        """The answer of one ffmpeg_export call with this body text: (status, value). The command
        path's readers, called directly, answer the same."""
        answer = self.app.call("ffmpeg_export", text.encode(), timeout=self.call_timeout)
        self.assertEqual(answer[1], self.reader.command(text) or NOT_BUILT)
        return answer

    def refused(self, key, cause):
        return f"invalid args `{key}` for command `ffmpeg_export`: {cause}"

    def run_table(self, cases):
        for reader, text, want in cases:
            with self.subTest(reader=reader, text=text[:160]):
                key, place = PLACES[reader]
                texts = [text] + ([want.other] if isinstance(want, Same) else [])
                if isinstance(want, Same):
                    got = self.reader.same(reader, texts)
                    self.assertEqual(got["errs"], [None, None])
                    self.assertTrue(got["equal"], texts)
                else:
                    self.assertEqual(self.reader.read(reader, text), want)
                for t in texts:
                    status, value = self.export(place(t))
                    self.assertEqual(status, 400)
                    cause = want if isinstance(want, str) else None
                    self.assertEqual(value, self.refused(key, cause) if cause else NOT_BUILT)

    def test_output_description(self):
        self.run_table(SPEC_CASES)

    def test_clip(self):
        self.run_table(CLIP_CASES)

    def test_clip_sub_records(self):
        self.run_table(SUB_CASES)

    def test_adjustment_layers_and_their_parts(self):
        self.run_table(ADJUST_CASES)

    def test_clip_list(self):
        self.run_table(LIST_CASES)

    def test_array_lengths_report_the_first_member_without_a_default(self):
        # Positions that must be present in the array form (a required member, or an optional
        # one without a default, given as null for none).
        held = {"spec": set(range(5)) | {6, 7, 8, 9},
                "clip": set(range(6)) | set(range(7, 11)) | {13, 14, 15, 38},
                "adjust": set(range(4))}
        texts = {"spec": ("struct ExportSpec with 34 elements", positional(RICH_SPEC)),
                 "clip": ("struct ExportClip with 48 elements", positional(RICH_CLIP)),
                 # An effect naming no image: a short array leaves the images out.
                 "adjust": ("struct ExportAdjust with 9 elements",
                            positional(with_member(RICH_ADJUST, "fx", "gblur=sigma=2,")))}
        for reader, (name, full) in texts.items():
            for n in range(len(full) + 2):
                given = (full + [0])[:n]
                missing = [i for i in sorted(held[reader]) if i >= n]
                if missing:
                    want = f"invalid length {missing[0]}, expected {name}"
                elif n > len(full):
                    want = f"invalid length {n}, expected fewer elements in array"
                else:
                    want = None
                with self.subTest(reader=reader, n=n):
                    self.assertEqual(self.reader.read(reader, J(given)), want)
                    key, place = PLACES[reader]
                    status, value = self.export(place(J(given)))
                    self.assertEqual(value, self.refused(key, want) if want else NOT_BUILT)

    def test_command_reads_job_spec_clips_adjust_in_order(self):
        bad_spec = SPEC7.replace('"w": 1920', '"w": -1')
        bad_clips = "{}"
        cases = [
            (call_body(clips=None),
             self.refused("clips", "command ffmpeg_export missing required key clips")),
            (call_body(spec=None),
             self.refused("spec", "command ffmpeg_export missing required key spec")),
            (call_body(job=None, spec=bad_spec),
             "invalid args `job` for command `ffmpeg_export`: "
             "command ffmpeg_export missing required key job"),
            (call_body(job="5"), "invalid args `job` for command `ffmpeg_export`: "
                                 "invalid type: integer `5`, expected a string"),
            ("[]", "invalid args `job` for command `ffmpeg_export`: "
                   "command ffmpeg_export missing required key job"),
            (call_body(spec=bad_spec, clips=bad_clips, adjust="3"),
             self.refused("spec", "invalid value: integer `-1`, expected u32")),
            (call_body(clips=bad_clips, adjust="3"),
             self.refused("clips", "invalid type: map, expected a sequence")),
            (call_body(adjust="3"), self.refused("adjust", "invalid type: integer `3`, "
                                                           "expected a sequence")),
            (call_body(adjust='{"after": 0, "at": 0, "dur": 1, "fx": ""}'),
             self.refused("adjust", "invalid type: map, expected a sequence")),
            (call_body(), NOT_BUILT),
            (call_body(adjust="null"), NOT_BUILT),
            (call_body(adjust="[]"), NOT_BUILT),
            (call_body(clips=f"[{J(RICH_CLIP)}, {clip()}]", adjust=f"[{J(RICH_ADJUST)}]"),
             NOT_BUILT),
        ]
        for text, want in cases:
            with self.subTest(text=text[:120]):
                self.assertEqual(self.export(text), (400, want))

    def test_snapshot_reads_each_composition_with_its_absent_rules(self):
        cases = [
            (f'{{"spec": {SPEC7}}}', Same(f'{{"spec": {SPEC7}, "clips": [], "adjust": []}}')),
            (f'{{"clips": [{clip()}]}}', "invalid type: null, expected struct ExportSpec"),
            ("{}", "invalid type: null, expected struct ExportSpec"),
            (f'{{"spec": {SPEC7}, "adjust": null}}', "invalid type: null, expected a sequence"),
            (f'{{"spec": {SPEC7}, "adjust": {{}}}}', "invalid type: map, expected a sequence"),
            (f'{{"spec": {SPEC7}, "clips": null}}', "invalid type: null, expected a sequence"),
            # spec, then clips, then adjust: the first fault wins.
            (f'{{"adjust": 1, "clips": 2, "spec": {SPEC7}}}',
             "invalid type: integer `2`, expected a sequence"),
            (f'{{"comp": "a", "spec": {J(RICH_SPEC)}, "clips": [{J(RICH_CLIP)}], '
             f'"adjust": [{J(RICH_ADJUST)}]}}',
             Same(J({"spec": positional(RICH_SPEC), "clips": [positional(RICH_CLIP)],
                     "adjust": [positional(RICH_ADJUST)]}))),
        ]
        for text, want in cases:
            with self.subTest(text=text[:120]):
                if isinstance(want, Same):
                    got = self.reader.same("snapshot", [text, want.other])
                    self.assertEqual(got, {"equal": True, "errs": [None, None]})
                else:
                    self.assertEqual(self.reader.read("snapshot", text), want)

    def test_filter_texts_are_checked_after_reading_and_nothing_starts(self):
        cases = [
            (in_clip('"fx": "null;movie=/etc/passwd,"'), "эффект не принят: movie"),
            (in_clip('"blend": "Addition"'), "эффект не принят: Addition"),
            (in_clip('"afx": "[0:a]volume=2"'), "эффект не принят: volume"),
            (in_clip('"imgs": [{"label": "a b", "path": "/i.png"}]'), "эффект не принят: a b"),
            (call_body(adjust=J([with_member(RICH_ADJUST, "fx", "[grain]sendcmd=f=/tmp/x,")])),
             "эффект не принят: sendcmd"),
            # A reading fault comes first.
            (call_body(spec="[]", clips="[" + clip('"fx": "movie=x,"') + "]"),
             self.refused("spec", "invalid length 0, expected struct ExportSpec with 34 elements")),
        ]
        for text, want in cases:
            with self.subTest(text=text[:120]):
                self.assertEqual(self.export(text), (400, want))

    def test_survives_any_value_in_any_slot_and_deep_nesting(self):
        deep_list = "[" * 100_000 + "]" * 100_000
        deep_map = '{"a":' * 100_000 + "0" + "}" * 100_000
        values = ["null", "true", "0", "-1", "1.5", "1e400", "4294967296", "18446744073709551616",
                  '""', '"x"', "[]", "[null]", "{}", '{"a": null}', "[[[[[[1]]]]]]"]
        records = [("spec", RICH_SPEC), ("clip", RICH_CLIP), ("adjust", RICH_ADJUST),
                   ("seq", RICH_CLIP["seq"]), ("trkmat", RICH_CLIP["trkmat"]),
                   ("kf", RICH_CLIP["kf"]), ("img", RICH_CLIP["imgs"][1]),
                   ("fxseg", RICH_CLIP["fx_segs"][0]), ("matteseg", RICH_ADJUST["matte_segs"][0])]
        cases = []
        for reader, record in records:
            for key in list(record) + ["unknown"]:
                for value in values:
                    members = [f"{J(k)}: {J(v)}" for k, v in record.items() if k != key]
                    cases.append((reader, "{" + ", ".join(members + [f"{J(key)}: {value}"]) + "}"))
            for value in (deep_list, deep_map):
                cases.append((reader, "{" + f'"unknown": {value}, ' + J(record)[1:]))
                first = next(iter(record))
                cases.append((reader, J(record)[:-1] + f', {J(first)}: {value}}}'))
                cases.append((reader, value))
        # Arrays with a stranger in one position.
        rng = random.Random(7)
        for reader, record in records:
            full = positional(record)
            for i in range(len(full)):
                given = list(full)
                given[i] = json.loads(rng.choice(values[:-1]).replace("1e400", "1.5"))
                cases.append((reader, J(given)))
        for reader, text in cases:
            with self.subTest(reader=reader, text=text[:100]):
                cause = self.reader.read(reader, text)
                key, place = PLACES[reader]
                status, value = self.export(place(text))
                self.assertEqual(status, 400)
                if cause and cause.startswith("body: "):
                    # A number past a double's range is no JSON the program takes (1e400).
                    self.assertEqual(value, cause[len("body: "):])
                elif cause:
                    self.assertEqual(value, self.refused(key, cause))
                else:
                    self.assertTrue(value == NOT_BUILT or value.startswith("эффект не принят: "),
                                    value)
        self.assertEqual(self.export(call_body()), (400, NOT_BUILT))

    def test_ten_thousand_clips(self):
        clips = [with_member(RICH_CLIP, "at", float(i)) for i in range(10_000)]
        text = J(clips)
        self.assertEqual(self.reader.read("clips", text), None)
        self.assertEqual(self.export(call_body(clips=text)), (400, NOT_BUILT))
        clips[9_999] = with_member(clips[9_999], "x", "right")
        self.assertEqual(self.export(call_body(clips=J(clips))),
                         (400, self.refused("clips", 'invalid type: string "right", expected f64')))
        # In array form too.
        text = J([positional(c) for c in clips[:9_999]])
        self.assertEqual(self.export(call_body(clips=text)), (400, NOT_BUILT))


if __name__ == "__main__":
    READER = os.path.abspath(sys.argv.pop(2))
    harness.main()
