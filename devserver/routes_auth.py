"""The token endpoint and the set of tokens it has issued.

Tokens are JWT-shaped (header.payload.signature, base64url without padding) and
carry "exp" in Unix seconds, because the client caches a token until shortly
before that claim.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import itertools
import json
import os
import time

from aiohttp import web

from . import core

TOKEN_PATH = "/api/auth/token"


def _b64url(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


class Tokens:
    def __init__(self, default_lifetime: int) -> None:
        self.default_lifetime = default_lifetime
        self._secret = os.urandom(32)
        self._serial = itertools.count(1)
        self.reset()

    def reset(self) -> None:
        self.lifetime = self.default_lifetime
        self.refused_keys: set[str] = set()
        # token -> exp; None for tokens a test declared valid without an expiry.
        self.issued: dict[str, int | None] = {}

    def issue(self) -> tuple[str, int]:
        now = int(time.time())
        exp = max(0, now + self.lifetime)
        header = {"alg": "HS256", "typ": "JWT"}
        payload = {"sub": "devserver", "iat": now, "exp": exp, "jti": next(self._serial)}
        signing_input = ".".join(
            _b64url(json.dumps(part, separators=(",", ":")).encode()) for part in (header, payload)
        )
        signature = hmac.new(self._secret, signing_input.encode(), hashlib.sha256).digest()
        token = f"{signing_input}.{_b64url(signature)}"
        self.issued[token] = exp
        return token, exp

    def is_valid(self, token: str) -> bool:
        if token not in self.issued:
            return False
        exp = self.issued[token]
        return exp is None or exp > time.time()

    def to_json(self) -> dict:
        return {
            "token_lifetime": self.lifetime,
            "refused_keys": sorted(self.refused_keys),
            "tokens": [{"token": t, "exp": exp} for t, exp in self.issued.items()],
        }


TOKENS = web.AppKey("tokens", Tokens)


def check_bearer(request: web.Request) -> web.Response | None:
    """For authenticated routes: None when the request carries a live token, else the 401."""
    scheme, _, token = request.headers.get("Authorization", "").partition(" ")
    if scheme == "Bearer" and request.app[TOKENS].is_valid(token):
        return None
    return core.error_response(401, "missing, unknown or expired token")


async def issue_token(request: web.Request) -> web.Response:
    try:
        body = json.loads(await request.read())
    except (ValueError, UnicodeDecodeError):
        return core.error_response(400, "body is not JSON")
    if not isinstance(body, dict) or not isinstance(body.get("api_key"), str):
        return core.error_response(400, 'expected {"api_key": "<key>"}')
    tokens = request.app[TOKENS]
    if body["api_key"] in tokens.refused_keys:
        return web.Response(status=401, text="invalid API key")
    token, exp = tokens.issue()
    return web.json_response({"token": token, "expires_at": exp})


def setup(app: web.Application) -> None:
    tokens = Tokens(app[core.CONFIG].token_lifetime)
    app[TOKENS] = tokens
    core.on_reset(app, tokens.reset)
    app.router.add_post(TOKEN_PATH, issue_token)
