import pytest


@pytest.fixture
def segments():
    # Entry 2 goes first, in blocks of 1488, 1488 and 24 bytes.
    return [bytes((i * 31 + 3) & 0xFF for i in range(100)),
            bytes((i * 13 + 5) & 0xFF for i in range(1489)),
            bytes((i * 7 + 1) & 0xFF for i in range(3000))]
