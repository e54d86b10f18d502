#!/usr/bin/python3
"""One HTTP request for the control page's tests; prints the status code, or "refused" when
nothing listens there.

Usage: http_probe.py METHOD URL [--cookie COOKIE] [--body JSON]"""

import argparse
import http.client
import urllib.parse

arguments = argparse.ArgumentParser()
arguments.add_argument("method")
arguments.add_argument("url")
arguments.add_argument("--cookie")
arguments.add_argument("--body")
options = arguments.parse_args()

url = urllib.parse.urlsplit(options.url)
headers = {}
if options.cookie:
    headers["Cookie"] = options.cookie
if options.body is not None:
    headers["Content-Type"] = "application/json"
try:
    connection = http.client.HTTPConnection(url.hostname, url.port, timeout=5)
    connection.request(options.method, url.path or "/", body=options.body, headers=headers)
    print(connection.getresponse().status)
except ConnectionRefusedError:
    print("refused")
