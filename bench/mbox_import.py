# The peer of mbox_import_once: the same filtered read with Python's mailbox and
# email packages (mailbox.mbox iteration, each message's text/plain payload).
#   mbox_import.py FILE [LABEL | --labels]
import mailbox
import sys
from email.header import decode_header

DEFAULT_EXCLUDE = ["trash", "spam", "category social", "category promotions"]


def decode(header):
    if not header:
        return ""
    try:
        out = []
        for part, charset in decode_header(str(header)):
            if isinstance(part, bytes):
                try:
                    out.append(part.decode(charset or "utf-8", errors="ignore"))
                except LookupError:
                    out.append(part.decode("utf-8", errors="ignore"))
            else:
                out.append(part)
        return "".join(out)
    except Exception:
        return str(header)


def text_of(part):
    payload = part.get_payload(decode=True) or b""
    return payload.decode(part.get_content_charset() or "utf-8", errors="ignore")


def get_body(msg):
    body = ""
    if msg.is_multipart():
        for part in msg.walk():
            if part.get_content_maintype() == "multipart":
                continue
            if "attachment" in str(part.get("Content-Disposition")):
                continue
            if part.get_content_type() == "text/plain":
                try:
                    body += text_of(part)
                except Exception:
                    pass
    elif msg.get_content_type() == "text/plain":
        try:
            body = text_of(msg)
        except Exception:
            pass
    return "\n".join(line.strip() for line in body.splitlines() if line.strip())


def main():
    path = sys.argv[1]
    mode = sys.argv[2] if len(sys.argv) > 2 else None
    box = mailbox.mbox(path)
    if mode == "--labels":
        labels = set()
        for index, msg in enumerate(box):
            header = msg.get("X-Gmail-Labels")
            if header:
                labels.update(piece.strip() for piece in str(header).split(","))
            if index >= 5000:
                break
        print(len(labels), "labels")
        return 0 if labels else 1
    allowed = [mode.lower()] if mode else []
    records = []
    total = len(box)
    for msg in box:
        header = msg.get("X-Gmail-Labels")
        labels = [piece.strip().lower() for piece in str(header).split(",")] if header else []
        if any(label in labels for label in DEFAULT_EXCLUDE):
            continue
        if allowed and not any(label in labels for label in allowed):
            continue
        sender = decode(msg.get("From")).lower()
        body = get_body(msg)
        if len(body) > 20:
            records.append(f"From: {sender}\nLabels: {header or ''}\nBody:\n{body}\n" + "=" * 30)
    text = "\n\n".join(records)
    print(total, "messages,", len(records), "records,", len(text), "characters")
    return 0 if records else 1


sys.exit(main())
