import argparse

from . import bank, scenes


def main():
    parser = argparse.ArgumentParser(prog="scene_bank", description="writes the scene bank")
    parser.add_argument("folder")
    parser.add_argument("--only", help=f"comma-separated scene types of {','.join(scenes.KINDS)}")
    parser.add_argument("--quick", action="store_true", help="the first pair of each type only")
    args = parser.parse_args()
    only = args.only.split(",") if args.only else None
    if only and set(only) - set(scenes.KINDS):
        parser.error(f"unknown scene type {','.join(sorted(set(only) - set(scenes.KINDS)))}")
    for path in bank.ensure(args.folder, bank.select(only, args.quick)):
        print(path)


if __name__ == "__main__":
    main()
