"""The OpenAPI 3.1 document of korva-serve: every endpoint and body, for clients in any language."""
from __future__ import annotations

import copy

ERROR = {"$ref": "#/components/schemas/Error"}


def _json(schema, description):
    return {"description": description, "content": {"application/json": {"schema": schema}}}


def _errors(*statuses):
    reasons = {
        400: "A malformed request: not JSON, wrong fields, wrong sensors or values",
        401: "The server needs a bearer token and got none or a wrong one",
        403: "Swapping needs the server to have a token",
        404: "No such endpoint or episode",
        409: "The episode was closed while the step waited for it",
        413: "The body is larger than the server's --max-body",
        415: "The body is not sent as application/json",
        422: "The new agent version was refused; the running one keeps serving",
        429: "As many episodes are live as the server keeps (--max-episodes)",
        500: "The step failed; the message and `skill` name the skill it failed in",
        503: "The agent is still being loaded and checked",
        504: "The step took longer than the server's --timeout",
    }
    return {str(s): _json(ERROR, reasons[s]) for s in statuses}


SCHEMAS = {
    "Error": {
        "type": "object", "required": ["error"],
        "properties": {
            "error": {"type": "string", "description": "What went wrong, for a person"},
            "skill": {"type": ["string", "null"], "description": "The skill a step failed in"},
            "episode": {"type": "string"},
        },
    },
    "StepRequest": {
        "type": "object", "required": ["sensors"], "additionalProperties": False,
        "properties": {
            "sensors": {
                "type": "object", "description": "Every sensor of the served skill, by name: "
                "a number or a (nested) list of finite numbers, as many as the sensor's shape holds",
                "additionalProperties": {"$ref": "#/components/schemas/Numbers"},
            },
            "mask": {"type": "array", "items": {"enum": [0, 1, True, False]}, "minItems": 1,
                     "description": "The simulator's action mask for the skill that acts (its "
                                    "mask length; 1 allowed, 0 forbidden)"},
            "episode": {"$ref": "#/components/schemas/EpisodeId"},
            "path": {"type": "boolean", "default": False,
                     "description": "Answer the skills the step went through as well"},
        },
    },
    "Numbers": {"oneOf": [{"type": "number"},
                          {"type": "array", "items": {"$ref": "#/components/schemas/Numbers"}}]},
    "EpisodeId": {"type": "string", "pattern": "^[A-Za-z0-9._~-]{1,128}$", "default": "default",
                  "description": "The episode the step belongs to; each has its own processor "
                                 "tree, made at its first step"},
    "StepResponse": {
        "type": "object", "required": ["action", "episode", "version"],
        "properties": {
            "action": {"$ref": "#/components/schemas/Action"},
            "episode": {"type": "string"},
            "version": {"type": "integer", "description": "The agent version that decided"},
            "path": {"type": "array", "items": {"type": "string"},
                     "description": "The skills the step went through, top first (when asked)"},
            "chose": {"type": "array", "items": {"type": "integer"},
                      "description": "chose[k]: the index of path[k+1] among path[k]'s children"},
        },
    },
    "Action": {
        "description": "An action as the records write it: numpy arrays with dtype and shape, "
                       "numpy scalars with dtype, tuples and dicts tagged; non-finite floats as "
                       "the strings \"nan\", \"inf\", \"-inf\"",
        "oneOf": [
            {"type": "object", "required": ["ndarray", "shape", "data"],
             "properties": {"ndarray": {"type": "string", "examples": ["float32", "int64"]},
                            "shape": {"type": "array", "items": {"type": "integer"}},
                            "data": {}}},
            {"type": "object", "required": ["scalar", "data"],
             "properties": {"scalar": {"type": "string"}, "data": {}}},
            {"type": "object", "required": ["tuple"],
             "properties": {"tuple": {"type": "array",
                                      "items": {"$ref": "#/components/schemas/Action"}}}},
            {"type": "object", "required": ["dict"],
             "properties": {"dict": {"type": "array", "items": {
                 "type": "array", "prefixItems": [{}, {"$ref": "#/components/schemas/Action"}]}}}},
            {"type": "object", "required": ["float"], "properties": {"float": {"type": "string"}}},
            {"type": ["integer", "number", "string", "boolean", "null", "array"]},
        ],
    },
    "Version": {
        "type": "object", "required": ["version", "agent", "skill"],
        "properties": {"version": {"type": "integer"}, "agent": {"type": "string"},
                       "skill": {"type": "string"}},
    },
}


PATHS = {
    "/step": {"post": {
        "summary": "The action for one observation",
        "operationId": "step",
        "requestBody": {"required": True, "content": {"application/json": {
            "schema": {"$ref": "#/components/schemas/StepRequest"}}}},
        "responses": {"200": _json({"$ref": "#/components/schemas/StepResponse"}, "The action"),
                      **_errors(400, 401, 409, 413, 415, 429, 500, 503, 504)},
    }},
    "/health": {"get": {
        "summary": "Whether the server answers", "operationId": "health", "security": [],
        "responses": {"200": _json({"type": "object", "properties": {"status": {"const": "ok"}}},
                                   "The server is up")},
    }},
    "/ready": {"get": {
        "summary": "Whether the agent is checked and packaged", "operationId": "ready",
        "security": [],
        "responses": {
            "200": _json({"allOf": [{"$ref": "#/components/schemas/Version"},
                                    {"type": "object", "properties": {"ready": {"const": True}}}]},
                         "Ready: the serving version"),
            "503": _json({"type": "object", "properties": {"ready": {"const": False},
                                                           "reason": {"type": "string"}}},
                         "Not ready yet"),
        },
    }},
    "/metrics": {"get": {
        "summary": "Prometheus metrics: requests, errors, step latency, steps per skill",
        "operationId": "metrics",
        "responses": {"200": {"description": "Prometheus text format",
                              "content": {"text/plain": {"schema": {"type": "string"}}}},
                      **_errors(401)},
    }},
    "/openapi.json": {"get": {
        "summary": "This document", "operationId": "openapi", "security": [],
        "responses": {"200": _json({"type": "object"}, "The OpenAPI document")},
    }},
    "/episodes": {"get": {
        "summary": "The live episodes", "operationId": "listEpisodes",
        "responses": {"200": _json({"type": "object", "properties": {"episodes": {
            "type": "array", "items": {"type": "object", "properties": {
                "episode": {"type": "string"}, "steps": {"type": "integer"},
                "idle_s": {"type": "number"}, "version": {"type": ["integer", "null"]}}}}}},
            "The live episodes"), **_errors(401)},
    }},
    "/episodes/{id}/reset": {"post": {
        "summary": "Start the episode afresh (made if it is not live): its teachers and "
                   "perceptors are reset", "operationId": "resetEpisode",
        "parameters": [{"$ref": "#/components/parameters/EpisodeId"}],
        "responses": {"200": _json({"type": "object", "properties": {
            "episode": {"type": "string"}, "reset": {"const": True},
            "version": {"type": "integer"}}}, "Reset"), **_errors(400, 401, 429, 503, 504)},
    }},
    "/episodes/{id}": {"delete": {
        "summary": "Close the episode (after its step in flight)", "operationId": "closeEpisode",
        "parameters": [{"$ref": "#/components/parameters/EpisodeId"}],
        "responses": {"200": _json({"type": "object", "properties": {
            "episode": {"type": "string"}, "closed": {"const": True}}}, "Closed"),
            **_errors(400, 401, 404)},
    }},
    "/admin/swap": {"post": {
        "summary": "Load, check and package an agent folder beside the running version, then "
                   "serve it from each episode's next step; the running version keeps serving "
                   "if anything fails", "operationId": "swap",
        "requestBody": {"required": False, "content": {"application/json": {"schema": {
            "type": "object", "additionalProperties": False,
            "properties": {"agent": {"type": "string",
                                     "description": "The agent folder (default: the serving "
                                                    "one, reloaded)"}}}}}},
        "responses": {"200": _json({"allOf": [{"$ref": "#/components/schemas/Version"},
                                              {"type": "object", "properties": {
                                                  "swapped": {"const": True},
                                                  "folder": {"type": "string"}}}]},
                                   "Swapped"),
                      **_errors(400, 401, 403, 415, 422, 503)},
    }},
}


def openapi_document():
    """The document, a fresh copy each time."""
    from korva_inference._cli import _version_of

    return copy.deepcopy({
        "openapi": "3.1.0",
        "info": {"title": "korva-serve", "version": _version_of("korva_inference"),
                 "description": "Actions of a korva agent over HTTP/JSON. Bodies are JSON only. "
                                "With a token configured, every endpoint but /health, /ready and "
                                "/openapi.json needs 'Authorization: Bearer TOKEN'."},
        "servers": [{"url": "http://127.0.0.1:8000"}],
        "security": [{"bearer": []}, {}],
        "paths": PATHS,
        "components": {
            "schemas": SCHEMAS,
            "parameters": {"EpisodeId": {"name": "id", "in": "path", "required": True,
                                         "schema": {"$ref": "#/components/schemas/EpisodeId"}}},
            "securitySchemes": {"bearer": {"type": "http", "scheme": "bearer"}},
        },
    })
