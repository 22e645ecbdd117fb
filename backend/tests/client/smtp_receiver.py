"""An SMTP receiver for the client's tests: aiosmtpd on 127.0.0.1:PORT.

usage: smtp_receiver.py PORT MODE OUT [CERT KEY]
MODE is plain, starttls or tls. Each accepted message is appended to OUT as
one line of JSON. "ready" is printed once it listens; it runs until stdin
closes.
"""

import json
import logging
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

# aiosmtpd logs a warning of its own deprecated attribute as it authenticates.
logging.getLogger("mail.log").setLevel(logging.ERROR)

port, mode, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
logins = {}


class Keeper:
    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith("refuse"):
            return "550 5.1.1 no such mailbox"
        if address.startswith("later"):
            return "451 4.3.0 try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record = {
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "data": envelope.original_content.decode("utf-8", "replace"),
            "login": logins.get(id(session), ""),
            "secure": session.ssl is not None
            or server.transport.get_extra_info("ssl_object") is not None,
        }
        with open(out, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        return "250 2.0.0 accepted"


def authenticate(server, session, envelope, mechanism, auth_data):
    logins[id(session)] = auth_data.login.decode("utf-8", "replace")
    return AuthResult(success=True)


kwargs = {}
if mode != "plain":
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
    if mode == "tls":
        kwargs["ssl_context"] = context
    else:
        kwargs["tls_context"] = context
        kwargs["require_starttls"] = True
    kwargs["authenticator"] = authenticate
    # Implicit TLS is TLS too, though aiosmtpd only counts STARTTLS.
    kwargs["auth_require_tls"] = mode == "starttls"

controller = Controller(Keeper(), hostname="127.0.0.1", port=port, **kwargs)
controller.start()
print("ready", flush=True)
sys.stdin.read()
controller.stop()
