// SPDX-License-Identifier: MIT
pragma solidity ^0.8.0;

// The contract of the Web3 client's chain tests: store keeps a value and
// emits three events, get returns it.
contract Fixture {
    uint256 private value;

    event Stored(uint256 indexed value);
    event StoredBy(address indexed who, uint256 value);
    event Touched();

    function store(uint256 v) external {
        value = v;
        emit Stored(v);
        emit StoredBy(msg.sender, v);
        emit Touched();
    }

    function get() external view returns (uint256) {
        return value;
    }
}
