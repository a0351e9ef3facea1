#!/usr/bin/env python3
"""Reads a Prometheus text exposition with the stock client library's parser
and prints each sample as 'name{label=value,...} value', labels sorted, so a
test compares plain lines. Exits 1 when the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
                print(f"{sample.name}{{{labels}}} {sample.value:.15g}")
    except Exception as error:  # the parser raises ValueError and others
        print(f"parse_metrics: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
