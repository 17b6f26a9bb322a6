# How a resident stand-in answers a request on one of its engine's request paths, steered by the
# "answer" record of "control.json" beside it (read for every request; tests write it with
# testing::set_resident_answer, tests/fakes/resident_answer.hpp). The fake llama-server
# (tests/fakes/fake_llama_server) reads the same record the same way:
#   delay_ms        wait this long before anything is answered
#   drop            true: the request is read, then the connection closed without an answer
#   stall           true: the request is read and never answered; the connection is closed once
#                   the client closes its end, or after stall_ms (default 20000)
#   status          the answer's status (default the stand-in's own); outside 2xx the body is the
#                   stand-in's error body with the text of "message"
#   output_bytes    the output the stand-in gives back, grown to this many bytes (a WAV's
#                   samples, the recognised texts)
#   pieces          the body written in this many pieces (default 1), piece_delay_ms apart
#   stall_after     once this many pieces are written, the rest is withheld as a stall withholds
#                   the answer (until the client closes its end, or stall_ms)
#   drop_after      once this many pieces are written, the connection is cut without the rest,
#                   as a server that dies mid-answer cuts it
#   written_file    a path: after each piece, replaced with the count of pieces written so far
#   received_file   a path: each request on a request path is appended to it as one JSON line
#                   {"path", "body"}, the body as received
# Without an "answer" record the stand-in answers as its own knobs say. A stand-in whose engine
# streams its answer writes it with stream_events() below: one event per piece, so pieces,
# stall_after and written_file count events, and output_bytes is the text of all of them.
import json
import os
import select
import socket
import time


def load(here):
    """The "answer" record of control.json in `here` ({} when there is none)."""
    try:
        with open(os.path.join(here, "control.json")) as f:
            ctl = json.load(f)
    except (FileNotFoundError, ValueError):
        return {}
    ans = ctl.get("answer") if isinstance(ctl, dict) else None
    return ans if isinstance(ans, dict) else {}


def note_received(ans, path, body):
    """Appends the request to the record's received_file, when it names one."""
    received = ans.get("received_file")
    if not received:
        return
    with open(received, "a") as f:
        f.write(json.dumps({"path": path, "body": body}) + "\n")


def withheld(handler, ans):
    """Waits delay_ms, then drops or stalls the request as the record says: True when nothing is
    to be answered."""
    time.sleep(float(ans.get("delay_ms", 0)) / 1000.0)
    if ans.get("drop"):
        handler.close_connection = True
        return True
    if ans.get("stall"):
        stall(handler, ans)
        return True
    return False


def stall(handler, ans):
    """Holds the connection until the client closes its end, or stall_ms passed; then closes it."""
    end = time.monotonic() + float(ans.get("stall_ms", 20000)) / 1000.0
    conn = handler.connection
    while time.monotonic() < end:
        ready, _, _ = select.select([conn], [], [], max(0.0, end - time.monotonic()))
        if ready and not conn.recv(4096):
            break
    handler.close_connection = True


def cut(handler):
    """Ends the connection at once, the rest of the answer unwritten, as the kernel ends the
    connections of a server that died."""
    try:
        handler.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    handler.close_connection = True


def count_written(ans, n):
    path = ans.get("written_file")
    if not path:
        return
    with open(path + ".tmp", "w") as f:
        f.write(str(n))
    os.replace(path + ".tmp", path)


def reply(handler, ans, status, body, ctype, error_body):
    """Answers with `body` (bytes) and `status`, or with the record's status and, outside 2xx,
    error_body(message); the body in the record's pieces."""
    status = int(ans.get("status", status))
    if not 200 <= status <= 299 and "status" in ans:
        body = error_body(ans.get("message", "stand-in error"))
    handler.send_response(status)
    handler.send_header("Content-Type", ctype)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    pieces = max(1, int(ans.get("pieces", 1)))
    size = -(-len(body) // pieces) if body else 0
    try:
        for i in range(pieces):
            if i:
                time.sleep(float(ans.get("piece_delay_ms", 0)) / 1000.0)
            handler.wfile.write(body[i * size:(i + 1) * size])
            handler.wfile.flush()
            count_written(ans, i + 1)
            if i + 1 == ans.get("stall_after"):
                stall(handler, ans)
                return
            if i + 1 == ans.get("drop_after") and i + 1 < pieces:
                cut(handler)
                return
    except (BrokenPipeError, ConnectionResetError):
        handler.close_connection = True


def streamed_texts(ans, own):
    """The texts of a streamed answer's pieces: the record's output (output_bytes of "x", default
    one byte a piece) in its pieces, when it names either; else the stand-in's own texts."""
    if "output_bytes" not in ans and "pieces" not in ans:
        return list(own)
    pieces = max(1, int(ans.get("pieces", 1)))
    size = max(pieces, int(ans.get("output_bytes", pieces)))
    return ["x" * (size // pieces + (1 if i < size % pieces else 0)) for i in range(pieces)]


def stream_events(handler, ans, own, event, error_body, done=b""):
    """Answers a streaming request as its engine's server streams: the record's status and, outside
    2xx, error_body(message) as reply() does; else an event stream read to the close, one event
    per text of streamed_texts(ans, own), event(text) giving its bytes, piece_delay_ms apart,
    written_file counting the events written, stall_after withholding the rest; then `done`."""
    status = int(ans.get("status", 200))
    if not 200 <= status <= 299:
        reply(handler, ans, status, b"", "application/json", error_body)
        return
    handler.send_response(status)
    handler.send_header("Content-Type", "text/event-stream")
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.close_connection = True
    try:
        for i, text in enumerate(streamed_texts(ans, own)):
            if i:
                time.sleep(float(ans.get("piece_delay_ms", 0)) / 1000.0)
            handler.wfile.write(event(text))
            handler.wfile.flush()
            count_written(ans, i + 1)
            if i + 1 == ans.get("stall_after"):
                stall(handler, ans)
                return
        handler.wfile.write(done)
        handler.wfile.flush()
    except (BrokenPipeError, ConnectionResetError):
        pass
