"""Writes the workbook that file_load_bench reads: one sheet of ROWS rows x 8
columns of mixed values (integers, reals, repeated and unique texts, dates,
booleans), as openpyxl writes it.  usage: make_workbook.py OUT [ROWS]"""
import datetime
import random
import sys

import openpyxl


def main():
    out = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    rng = random.Random(20240101)
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws.append(["id", "name", "city", "amount", "ratio", "joined", "active", "count"])
    cities = ["Berlin", "Lisbon", "Osaka", "Quito", "Tromsø", "Zürich", "Accra", "Perth"]
    start = datetime.datetime(2015, 1, 1)
    for i in range(rows):
        ws.append([
            i + 1,
            "customer %06d %s" % (rng.randrange(1000000), "x" * rng.randrange(0, 12)),
            cities[rng.randrange(len(cities))],
            round(rng.uniform(-5000, 50000), 2),
            rng.random(),
            start + datetime.timedelta(seconds=rng.randrange(0, 300000000)),
            rng.random() < 0.5,
            rng.randrange(0, 1000),
        ])
    wb.save(out)


if __name__ == "__main__":
    main()
